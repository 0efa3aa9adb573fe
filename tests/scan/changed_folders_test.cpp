// The folder watch's path steps: the parent of a library-relative path, what an
// entry is without following a link, the changed folders reduced to a short
// list, and watcher batches turned into the folders a pass looks at.
#include "core/scan/changed_folders.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;

TEST(ChangedFolders, ParentFolders) {
  // The path is cut as text at its last slash, without normalizing: "a/" gives "a", not "". A path
  // without a slash belongs to the root, written as "", and the root is its own parent.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "a/b"}, {"a/", "a"}, {"/a", ""}, {"a", ""}, {"2024/trip/img.jpg", "2024/trip"}, {"", ""}};
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST(ChangedFolders, EntryKindsDoNotFollowLinks) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "dir");
  testing::write_text(tmp / "file", "x");
  // The link points to an existing folder, so a check that followed it would answer Directory
  // instead of Other.
  fs::create_directory_symlink(tmp / "dir", tmp / "link");
  EXPECT_EQ(entry_kind(tmp / "dir"), EntryKind::Directory);
  EXPECT_EQ(entry_kind(tmp / "file"), EntryKind::Other);
  EXPECT_EQ(entry_kind(tmp / "link"), EntryKind::Other);
  EXPECT_EQ(entry_kind(tmp / "missing"), EntryKind::Unknown);
}

// The flag says whether a folder stands for its whole subtree (true) or for itself alone (false).
// Just a true entry can make others redundant: {"a", true} removes "a/b" but not "ab", which
// shares letters and no path step, while {"a", false} leaves "a/b" in place.
TEST(ChangedFolders, ChangedFoldersReduceToWhatNoSubtreeCovers) {
  using List = std::vector<std::pair<std::string, bool>>;
  struct Case {
    ChangedFolders changed;
    List kept;
  } cases[] = {
      {{{"", true}, {"a", false}, {"b/c", true}}, {{"", true}}},
      {{{"a", true}, {"a/b", false}, {"ab", false}}, {{"a", true}, {"ab", false}}},
      {{{"a", false}, {"a/b", true}}, {{"a", false}, {"a/b", true}}},
      {{{"", false}, {"a", false}}, {{"", false}, {"a", false}}},
  };
  for (const auto& c : cases) {
    auto kept = folders_to_rescan(c.changed);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, c.kept);
  }
  // None of these folders lies inside another, so nothing is reduced away: 64 entries still give a
  // list, and the 65th gives none, which stands for looking at everything.
  ChangedFolders many;
  for (int i = 0; i < 64; ++i) many["f" + std::to_string(i)] = false;
  ASSERT_TRUE(folders_to_rescan(many));
  EXPECT_EQ(folders_to_rescan(many)->size(), 64u);
  many["one-more"] = true;
  EXPECT_FALSE(folders_to_rescan(many));
}

TEST(ChangedFolders, BatchesBecomeTheFoldersToLookAt) {
  testing::TempDir dir;
  const fs::path root = dir / "lib";
  // These entries must exist on disk, because the result depends on what a path is at that moment:
  // a folder counts with its subtree, a file counts as its parent folder, and a missing entry as
  // both its parent and itself.
  fs::create_directories(root / "a/new");
  testing::write_text(root / "a/file.jpg", "x");
  using Kind = WatchOutcome::Kind;
  // Makes a list that is present even when empty. folders({}) means there is nothing to look at,
  // whereas std::nullopt means everything.
  auto folders = [](std::vector<RescanFolder> v) { return RescanFolders(std::move(v)); };
  struct Case {
    const char* what;
    WatchOutcome outcome;
    RescanFolders want;
  };
  // In the second case a/new/x.jpg does not exist, yet neither it nor its parent alone appears in
  // the result, since {"a/new", true} covers both.
  const Case cases[] = {
      {"a file: its folder alone", {Kind::Paths, {root / "a/file.jpg"}}, folders({{"a", false}})},
      {"a new folder covers its files", {Kind::Paths, {root / "a/new", root / "a/new/x.jpg"}}, folders({{"a/new", true}})},
      {"a vanished entry: its folder and itself", {Kind::Paths, {root / "gone"}}, folders({{"", false}, {"gone", true}})},
      {"hidden names are skipped", {Kind::Paths, {root / ".vornelic/x"}}, folders({})},
      {"a rescan: everything", {Kind::RescanAll, {}}, std::nullopt},
      {"the root itself: everything", {Kind::Paths, {root}}, std::nullopt},
      {"outside the root: everything", {Kind::Paths, {dir / "elsewhere/x.jpg"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(folders_of(root, c.outcome), c.want) << c.what;
  std::vector<fs::path> many;
  // Seventy files in seventy different folders, so their parents alone exceed the limit of 64.
  for (int i = 0; i < 70; ++i) many.push_back(root / ("f" + std::to_string(i)) / "x.jpg");
  EXPECT_FALSE(folders_of(root, {Kind::Paths, many})) << "more than 64 folders: everything";
}

TEST(ChangedFolders, OutcomesOfOneBurstMergeIntoOne) {
  using Kind = WatchOutcome::Kind;
  struct Case {
    const char* what;
    WatchOutcome into;
    WatchOutcome next;
    WatchOutcome want;
  };
  // RescanAll wins on either side and leaves no paths behind, so a later batch can't narrow a full
  // rescan back to a few folders. NothingRelevant is the neutral value: merging it in either
  // position keeps the other outcome.
  const Case cases[] = {
      {"paths add up in order", {Kind::Paths, {"a"}}, {Kind::Paths, {"b"}}, {Kind::Paths, {"a", "b"}}},
      {"nothing relevant adds nothing", {Kind::Paths, {"a"}}, {Kind::NothingRelevant, {}}, {Kind::Paths, {"a"}}},
      {"paths after nothing relevant", {Kind::NothingRelevant, {}}, {Kind::Paths, {"b"}}, {Kind::Paths, {"b"}}},
      {"a rescan swallows the paths", {Kind::Paths, {"a"}}, {Kind::RescanAll, {}}, {Kind::RescanAll, {}}},
      {"nothing is added to a rescan", {Kind::RescanAll, {}}, {Kind::Paths, {"b"}}, {Kind::RescanAll, {}}},
  };
  for (const Case& c : cases) {
    // merge_outcome changes its first argument in place, so the constant case is copied first.
    WatchOutcome got = c.into;
    merge_outcome(got, c.next);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace vornelic::scan
