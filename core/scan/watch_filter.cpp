/*
 * Reduces a batch of watcher events to a full rescan, a list of paths or nothing, judging paths by
 * their components.
 */
#include "core/scan/watch_filter.h"

#include "core/scan/walk.h"
#include "core/util/file_io.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;

bool is_relevant(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  // A root ending in "/" yields a last empty component; stopping there keeps "/lib/.x/a.jpg" from
  // counting as outside "/lib/".
  for (; r != root.end() && !r->empty(); ++r, ++p)
    if (p == path.end() || *r != *p) return true;  // not under the root
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    if (name.empty()) continue;  // the trailing "" of a path ending in "/"
    if (!util::is_valid_utf8(name) || name.front() == '.' || is_ignored_name(name)) return false;
  }
  // The root itself gets here with no components left, so it counts as relevant.
  return true;
}

}  // namespace

WatchOutcome relevant_watch_paths(const fs::path& root, const WatchBatch& batch) {
  if (!batch.errors.empty()) return {WatchOutcome::Kind::RescanAll, {}};
  for (const auto& event : batch.events)
    if (event.rescan) return {WatchOutcome::Kind::RescanAll, {}};
  WatchOutcome out{WatchOutcome::Kind::Paths, {}};
  for (const auto& event : batch.events) {
    if (event.kind != WatchEventKind::Create && event.kind != WatchEventKind::Modify &&
        event.kind != WatchEventKind::Remove)
      continue;
    bool relevant = false;
    for (const auto& path : event.paths) relevant = relevant || is_relevant(root, path);
    // One relevant path brings in all paths of its event, ignored ones too; paths repeated across
    // events stay repeated.
    if (relevant) out.paths.insert(out.paths.end(), event.paths.begin(), event.paths.end());
  }
  if (out.paths.empty()) out.kind = WatchOutcome::Kind::NothingRelevant;
  return out;
}

}  // namespace vornelic::scan
