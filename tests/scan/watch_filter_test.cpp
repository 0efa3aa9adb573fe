/*
 * Checks how a batch of raw watch events is reduced to one of three outcomes: look at everything
 * again, do nothing, or look at the listed paths. Each row passes its batch to
 * relevant_watch_paths and compares the kind and the paths together. An error or a rescan flag
 * outweighs the events beside it, even one that would be dropped alone. An event with one relevant
 * path keeps all of its paths, hidden ones included.
 */
#include <gtest/gtest.h>

#include "core/scan/watch_filter.h"

namespace vornelic::scan {
namespace {

using Kind = WatchOutcome::Kind;

TEST(RelevantWatchPaths, Table) {
  // Hidden names are dropped only below this root, compared by whole folder names: "/library2/.x"
  // begins with the same letters but lies outside and is kept.
  const std::filesystem::path root = "/lib";
  const struct {
    const char* name;
    WatchBatch batch;
    WatchOutcome outcome;
  } cases[] = {
      {"an error batch", {.events = {{WatchEventKind::Create, {"/lib/a.jpg"}}}, .errors = {"queue overflow"}},
       {Kind::RescanAll, {}}},
      {"a rescan flag", {.events = {{WatchEventKind::Access, {"/lib/.vornelic/x"}, true}}}, {Kind::RescanAll, {}}},
      {"only the hidden folder",
       {.events = {{WatchEventKind::Create, {"/lib/.vornelic/sync/a.ops"}}, {WatchEventKind::Modify, {"/lib/.x"}}}},
       {Kind::NothingRelevant, {}}},
      {"one event naming a hidden file and a photo",
       {.events = {{WatchEventKind::Create, {"/lib/.vornelic/t.webp", "/lib/2023/a.jpg"}}}},
       {Kind::Paths, {"/lib/.vornelic/t.webp", "/lib/2023/a.jpg"}}},
      {"access and other kinds dropped",
       {.events = {{WatchEventKind::Access, {"/lib/a.jpg"}}, {WatchEventKind::Other, {"/lib/b.jpg"}},
                   {WatchEventKind::Remove, {"/lib/c.jpg"}}}},
       {Kind::Paths, {"/lib/c.jpg"}}},
      {"ignored and non-UTF-8 folders",
       {.events = {{WatchEventKind::Create, {"/lib/@eaDir/a.jpg"}}, {WatchEventKind::Create, {"/lib/\xFF/a.jpg"}},
                   {WatchEventKind::Modify, {"/lib/Thumbs.db"}}}},
       {Kind::NothingRelevant, {}}},
      {"outside the root", {.events = {{WatchEventKind::Create, {"/elsewhere/.x"}}}},
       {Kind::Paths, {"/elsewhere/.x"}}},
      {"a sibling that shares the root's prefix", {.events = {{WatchEventKind::Create, {"/library2/.x"}}}},
       {Kind::Paths, {"/library2/.x"}}},
      {"an empty batch", {}, {Kind::NothingRelevant, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(relevant_watch_paths(root, c.batch), c.outcome) << c.name;
}

}  // namespace
}  // namespace vornelic::scan
