/*
 * Turns the paths of a watch outcome into a short list of folders to rescan. Each path is made
 * library-relative, dropped if ignored, and filed in an ordered map under its own folder, its
 * parent or both, depending on what lstat finds. The map is then reduced to the entries no subtree
 * covers. Wherever the list cannot be trusted or grows too long, the answer is an empty optional,
 * meaning the whole library.
 */
#include "core/scan/changed_folders.h"

#include <sys/stat.h>

#include "core/library/paths.h"
#include "core/scan/walk.h"

namespace vornelic::scan {

std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Unknown;
  return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

std::optional<std::vector<std::pair<std::string, bool>>> folders_to_rescan(const ChangedFolders& changed) {
  auto covered = [&](const std::string& path) {
    for (const auto& [p, whole] : changed) {
      if (!whole || p == path) continue;
      if (p.empty() && !path.empty()) return true;
      // The slash test keeps siblings apart: a whole "a/b" covers "a/b/c" but not "a/bc".
      if (!p.empty() && path.size() > p.size() + 1 && path.starts_with(p) && path[p.size()] == '/') return true;
    }
    return false;
  };
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [path, whole] : changed) {
    if (covered(path)) continue;
    out.emplace_back(path, whole);
    // The 65th uncovered folder gives up the list; exactly 64 are still returned.
    if (out.size() > kMaxRescanFolders) return std::nullopt;
  }
  return out;
}

RescanFolders folders_of(const std::filesystem::path& root, const WatchOutcome& outcome) {
  if (outcome.kind == WatchOutcome::Kind::RescanAll) return std::nullopt;
  ChangedFolders changed;
  for (const std::filesystem::path& path : outcome.paths) {
    auto relative = library::library_relative_path(root, path);
    if (!relative || relative->empty()) return std::nullopt;  // outside, or the root itself
    bool skipped = false;
    // One ignored name at any depth is enough to drop the path.
    for (const auto& part : std::filesystem::path(*relative)) skipped = skipped || is_ignored_name(part.native());
    if (skipped) continue;
    const std::string parent = parent_folder(*relative);
    auto add = [&](const std::string& folder, bool whole) {
      auto [at, fresh] = changed.emplace(folder, whole);
      // The flag only goes from flat to whole, so a later file event cannot narrow a subtree
      // already marked.
      if (!fresh) at->second = at->second || whole;
    };
    switch (entry_kind(path)) {
      // If "a/b" is gone, "a" is added flat and "a/b" whole, as a file and a folder can no longer
      // be told apart.
      case EntryKind::Unknown:  // gone: it may have been a folder
        add(parent, false);
        add(*relative, true);
        break;
      case EntryKind::Directory: add(*relative, true); break;
      case EntryKind::Other: add(parent, false); break;
    }
  }
  auto folders = folders_to_rescan(changed);
  if (!folders) return std::nullopt;
  std::vector<RescanFolder> out;
  for (auto& [folder, whole] : *folders) out.push_back(RescanFolder{std::move(folder), whole});
  return out;
}

void merge_outcome(WatchOutcome& into, const WatchOutcome& next) {
  // Tested first, so a pending full rescan is never narrowed to paths.
  if (into.kind == WatchOutcome::Kind::RescanAll || next.kind == WatchOutcome::Kind::NothingRelevant) return;
  if (next.kind == WatchOutcome::Kind::RescanAll) {
    into = next;
    return;
  }
  into.kind = WatchOutcome::Kind::Paths;
  into.paths.insert(into.paths.end(), next.paths.begin(), next.paths.end());
}

}  // namespace vornelic::scan
