// The folder-watch path steps.
#include "app/commands/network_sync.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vornelic::app::network_sync {
namespace {

namespace fs = std::filesystem;

TEST(NetworkSync, ParentFolders) {
  // The last slash and what follows it are cut, so a trailing slash gives the folder itself: "a/"
  // becomes "a". With no slash, or only a leading one, the parent is the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "a/b"}, {"a/", "a"}, {"/a", ""}, {"a", ""}, {"2024/trip/img.jpg", "2024/trip"}, {"", ""}};
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST(NetworkSync, EntryKindsDoNotFollowLinks) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "dir");
  testing::write_text(tmp / "file", "x");
  fs::create_directory_symlink(tmp / "dir", tmp / "link");
  EXPECT_EQ(entry_kind(tmp / "dir"), EntryKind::Directory);
  EXPECT_EQ(entry_kind(tmp / "file"), EntryKind::Other);
  // The link's target is a directory, so a check that followed it would answer Directory.
  EXPECT_EQ(entry_kind(tmp / "link"), EntryKind::Other);
  EXPECT_EQ(entry_kind(tmp / "missing"), EntryKind::Unknown);
}

TEST(NetworkSync, ChangedFoldersReduceToWhatNoSubtreeCovers) {
  using List = std::vector<std::pair<std::string, bool>>;
  // The flag marks a change that covers the whole subtree. A true "a" drops "a/b" but keeps "ab",
  // which only shares its first letter; a false "a" drops nothing.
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
  // None of these names covers another, so all of them count: 64 still come back as a list, and
  // the 65th gives no list at all.
  ChangedFolders many;
  for (int i = 0; i < 64; ++i) many["f" + std::to_string(i)] = false;
  ASSERT_TRUE(folders_to_rescan(many));
  EXPECT_EQ(folders_to_rescan(many)->size(), 64u);
  many["one-more"] = true;
  EXPECT_FALSE(folders_to_rescan(many));
}

}  // namespace
}  // namespace vornelic::app::network_sync
