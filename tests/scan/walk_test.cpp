// Walking sources and library folders on real trees made in a temp folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/scan/continue_gate.h"
#include "core/scan/walk.h"
#include "tests/support/read_only.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/temp_dir.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent folders are made first, so a test can name a nested path in one step. The content is one
// byte, which lets a later size check tell a rewritten file from a fresh one.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testing::write_text(p, "x");
}

// A template because the walks hand back strings in some places and paths in others. The prefix is
// cut off as text only, without resolving links, and the order is kept, so comparing the result
// also checks the order of the walk.
template <typename Path>
std::vector<std::string> relative(const TempDir& dir, const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(dir.path()).string());
  return out;
}

TEST(IsIgnoredName, HiddenAndSystemNamesIgnoringAsciiCaseOnly) {
  // A known system name has to match as a whole: "Thumbs.db.bak", "desktop.ini " with its trailing
  // space and "THUMBS.DB" followed by two more bytes all stay. A leading dot is enough by itself,
  // and an empty name is not ignored.
  const struct {
    const char* name;
    bool ignored;
  } cases[] = {
      {"", false},        {".photo.jpg", true},       {".vornelic", true},        {"Thumbs.DB", true},
      {"LOST+FOUND", true}, {"system volume information", true}, {"$RECYCLE.BIN", true}, {"#recycle", true},
      {"@eaDir", true},   {"desktop.ini", true},      {"ehthumbs.db", true},      {"recycler", true},
      {"Thumbs.db.bak", false}, {"desktop.ini ", false}, {"photo.jpg", false},    {"THUMBS.DB\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
}

TEST(SourceEntry, LinksIgnoredNamesAndMissingPathsGiveNone) {
  TempDir dir;
  touch(dir / "a.jpg");
  touch(dir / "Thumbs.db");
  // The target is an accepted photo, so a refusal of the link can only come from its being a link.
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  touch(dir / "\xFF.hidden-looking");
  touch(dir / ".\xFF");
  EXPECT_TRUE(source_entry(dir / "a.jpg").has_value());
  EXPECT_FALSE(source_entry(dir / "Thumbs.db").has_value());
  EXPECT_FALSE(source_entry(dir / "link.jpg").has_value());
  EXPECT_FALSE(source_entry(dir / "missing").has_value());
  // A name that is not UTF-8 is never ignored by its name, even with a leading dot.
  EXPECT_TRUE(source_entry(dir / ".\xFF").has_value());
  // A folder gives an entry as well; callers tell it from a file by the mode.
  EXPECT_TRUE(S_ISDIR(source_entry(dir.path())->st_mode));
}

TEST(ListDirSorted, ByteOrderAndEmptyForWhatCannotBeOpened) {
  TempDir dir;
  // Chosen so that byte order differs from what a reader might expect: "B" (0x42) sorts before "a"
  // (0x61), "IMG_10" before "IMG_9" because '1' is less than '9', and the two-byte letter comes
  // after all ASCII.
  for (const char* name : {"a.jpg", "B.jpg", "IMG_9.jpg", "IMG_10.jpg", "\xC3\xA9.jpg"}) touch(dir / name);
  EXPECT_EQ(relative(dir, list_dir_sorted(dir.path())),
            (std::vector<std::string>{"B.jpg", "IMG_10.jpg", "IMG_9.jpg", "a.jpg", "\xC3\xA9.jpg"}));
  // A missing folder and a plain file both give an empty list and no error, so the result alone
  // does not tell them from an empty folder.
  EXPECT_TRUE(list_dir_sorted(dir / "missing").empty());
  EXPECT_TRUE(list_dir_sorted(dir / "a.jpg").empty());
}

TEST(CollectFiles, RegularFilesDepthFirstWithoutLinksOrIgnoredFolders) {
  TempDir dir;
  touch(dir / "root/b/2.jpg");
  touch(dir / "root/a.jpg");
  touch(dir / "root/c.jpg");
  touch(dir / "root/.vornelic/thumbnails/x.webp");
  touch(dir / "root/@eaDir/x.jpg");
  touch(dir / "outside/o.jpg");
  // The linked folder holds a photo of its own, which would show up in the list if the walk
  // followed links.
  fs::create_directory_symlink(dir / "outside", dir / "root/linked");
  fs::create_symlink(dir / "root/a.jpg", dir / "root/link.jpg");
  std::vector<std::string> out;
  collect_files(dir / "root", out);
  EXPECT_EQ(relative(dir, out), (std::vector<std::string>{"root/a.jpg", "root/b/2.jpg", "root/c.jpg"}));
  // Cleared so that the count speaks for the next call alone: a root that is itself a file gives
  // one entry.
  out.clear();
  collect_files(dir / "root/a.jpg", out);
  EXPECT_EQ(out.size(), 1u);

  // The same walk with each file's own size and time (the link's target never).
  vornelic::testing::write_text(dir / "root/b/2.jpg", "twelve bytes");
  // Access and modification time, both with a quarter of a second, so that a walk which drops the
  // nanoseconds is noticed. They are set after the write, since writing would replace them.
  const timespec when[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "root/b/2.jpg").c_str(), when, 0), 0);
  std::vector<FoundFile> found;
  collect_file_stats(dir / "root", found);
  std::vector<std::string> paths;
  for (const FoundFile& f : found) paths.push_back(f.path);
  EXPECT_EQ(relative(dir, paths), (std::vector<std::string>{"root/a.jpg", "root/b/2.jpg", "root/c.jpg"}));
  // Fatal on failure because the next lines read through the optional. Index 1 is "root/b/2.jpg"
  // in the order checked just above.
  ASSERT_TRUE(found[1].look);
  EXPECT_EQ(found[1].look->size, 12);
  EXPECT_EQ(found[1].look->mtime.tv_sec, 1'600'000'000);
  EXPECT_EQ(found[1].look->mtime.tv_nsec, 250'000'000);
  found.clear();
  collect_file_stats(dir / "root/b/2.jpg", found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].look->size, 12);
}

TEST(Walk, SpecialFilesAndLinkLoopsAreSkippedAndTheWalkFinishes) {
  TempDir dir;
  const fs::path root = dir / "src";
  touch(root / "photo.jpg");
  // Opening a FIFO for reading normally blocks until a writer comes, so a walk that opened every
  // entry would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sock").string();
  // The address has a small fixed array for the path, and a long temp folder name would overrun it
  // in the copy below. Strictly less leaves room for the closing zero, which the zeroed struct
  // supplies.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The first link is made before its target exists, which symlinks allow; the second closes the
  // loop.
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  // A link back to the root: a walk that followed folder links would find photo.jpg again at each
  // turn.
  fs::create_directory_symlink(root, root / "self");
  // A device node needs the right to make one; without it the rest still runs.
  const bool has_device = ::mknod((root / "null-device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  std::vector<std::string> out;
  collect_files(root, out);
  EXPECT_EQ(relative(dir, out), (std::vector<std::string>{"src/photo.jpg"}));
  // The same special files once more, now named as sources themselves. If the device node could
  // not be made, its path simply counts as a missing source.
  const auto grouped = group_sources({root, root / "fifo", root / "sock", root / "loop-a", root / "null-device"},
                                     compute::make_cancel_flag());
  ASSERT_EQ(grouped.groups.size(), 1u);
  EXPECT_EQ(grouped.groups[0].files, std::vector<fs::path>{root / "photo.jpg"});
  EXPECT_TRUE(grouped.loose_files.empty());
  ::close(sock);
  // Skipped only at the end, so the checks above have already run and can still fail the test.
  if (!has_device) GTEST_SKIP() << "no device node could be made here; FIFO, socket and link loops were checked";
}

TEST(Walk, AnUnreadableFolderYieldsNothingAndNoError) {
  TempDir dir;
  touch(dir / "src/open/a.jpg");
  touch(dir / "src/closed/b.jpg");
  fs::permissions(dir / "src/closed", fs::perms::none);
  {
    // A process with root's rights reads a folder whatever its mode, so the checks run only when
    // that bypass is really off.
    testing::ScopedNoPermissionBypass no_bypass;
    if (no_bypass.active()) {
      std::vector<std::string> out;
      collect_files(dir / "src", out);
      EXPECT_EQ(relative(dir, out), (std::vector<std::string>{"src/open/a.jpg"}));
      // The closed folder is given both as a source and as part of its parent; neither way leaves
      // an empty group behind.
      const auto grouped = group_sources({dir / "src/closed", dir / "src"}, compute::make_cancel_flag());
      ASSERT_EQ(grouped.groups.size(), 1u);
      EXPECT_EQ(grouped.groups[0].folder, dir / "src/open");
    }
  }
  // Given back so that the photo inside can be deleted with the temp folder.
  fs::permissions(dir / "src/closed", fs::perms::owner_all);
}

TEST(GroupSources, GroupsInOrderOfTheirFirstFileAndLooseFilesInSourceOrder) {
  TempDir dir;
  const fs::path trip = dir / "Trip";
  touch(trip / "Day 2/x.jpg");
  touch(trip / "IMG_1.jpg");
  touch(trip / "day1/y.jpg");
  touch(trip / "day1/z.jpg");
  touch(dir / "only-sub/inner/p.jpg");
  touch(dir / "loose2.jpg");
  touch(dir / "loose1.jpg");
  touch(dir / ".photo.jpg");
  fs::create_directory_symlink(trip, dir / "trip-link");
  const auto got = group_sources({trip, dir / "loose2.jpg", dir / ".photo.jpg", dir / "only-sub", dir / "trip-link",
                                  dir / "loose1.jpg", dir / "missing"},
                                 compute::make_cancel_flag());
  // Each group names its source, its folder and its files. "Day 2" comes before the trip's own
  // folder because 'D' sorts before the 'I' of IMG_1.jpg, and a group begins only at its first
  // file. For the same reason "only-sub", with no file directly in it, has no group.
  const std::vector<SourceGroup> expected{
      {trip, trip / "Day 2", {trip / "Day 2/x.jpg"}},
      {trip, trip, {trip / "IMG_1.jpg"}},
      {trip, trip / "day1", {trip / "day1/y.jpg", trip / "day1/z.jpg"}},
      {dir / "only-sub", dir / "only-sub/inner", {dir / "only-sub/inner/p.jpg"}},
  };
  EXPECT_EQ(got.groups, expected);
  // Loose files are not sorted: "loose2" was given first and stays first. The hidden file, the
  // folder link and the missing path leave nothing.
  EXPECT_EQ(got.loose_files, (std::vector<fs::path>{dir / "loose2.jpg", dir / "loose1.jpg"}));

  // The same source twice adds to the groups it already has.
  const auto twice = group_sources({trip / "day1", trip / "day1"}, compute::make_cancel_flag());
  ASSERT_EQ(twice.groups.size(), 1u);
  // Two files walked twice give 2 + 2 = 4 entries in a single group; repeated files are not
  // merged.
  EXPECT_EQ(twice.groups[0].files.size(), 4u);
}

TEST(GroupSources, ACancelledWalkKeepsWhatItHas) {
  TempDir dir;
  touch(dir / "a/1.jpg");
  touch(dir / "b.jpg");
  auto cancel = compute::make_cancel_flag();
  // Set before the walk begins, so what it has at that point is nothing, for folders and loose
  // files alike.
  cancel->store(true);
  const auto got = group_sources({dir / "a", dir / "b.jpg"}, cancel);
  EXPECT_TRUE(got.groups.empty());
  EXPECT_TRUE(got.loose_files.empty());
  std::vector<SourceGroup> groups;
  // Called directly, the grouped walk must heed the flag itself and not depend on group_sources to
  // do so.
  walk_grouped(dir / "a", dir / "a", groups, cancel);
  EXPECT_TRUE(groups.empty());
}

TEST(RemoveEmptyDirs, KeepsHiddenFoldersNonEmptyFoldersAndTheRoot) {
  TempDir dir;
  const fs::path root = dir / "lib";
  // Only the innermost folder is empty at first. Its two parents become empty one after the other,
  // so children have to be handled before the folder that holds them.
  fs::create_directories(root / "2023/2023-07-14 Beach/empty");
  fs::create_directories(root / ".vornelic/thumbnails");
  fs::create_directories(root / "kept");
  // A hidden file still counts as content here, although the walks pass over it; otherwise the
  // folder would be taken for empty.
  touch(root / "kept/.hidden");
  fs::create_directories(root / "with-photo/empty");
  touch(root / "with-photo/a.jpg");
  fs::create_directories(dir / "elsewhere");
  // The link leads to an empty folder, and neither the link nor that folder may go.
  fs::create_directory_symlink(dir / "elsewhere", root / "link");
  remove_empty_dirs(root);
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(root / "2023"));
  EXPECT_TRUE(fs::exists(root / ".vornelic/thumbnails"));
  EXPECT_TRUE(fs::exists(root / "kept/.hidden"));
  EXPECT_FALSE(fs::exists(root / "with-photo/empty"));
  EXPECT_TRUE(fs::exists(root / "with-photo/a.jpg"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
}

// Lowers the open-file limit for the scope: a walk must not need one
// descriptor per level of the tree.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Copied so that the hard limit stays as it was; a process without special rights could not
    // raise the soft limit back above a lowered hard one.
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Walk, ATreeDeeperThanTheOpenFileLimitIsWalkedWhole) {
  TempDir dir;
  // 300 levels under a limit of 64 open files; a photo every 100 levels and
  // a sibling folder at each of those levels, visited after the deep branch.
  const fs::path root = dir / "deep";
  fs::path at = root;
  std::vector<std::string> expected;
  std::vector<SourceGroup> expected_groups;
  // Levels 0, 100, 200 and 300 each get two photos, eight in all. The path grows once more after
  // the last level, but nothing is created there.
  for (int level = 0; level <= 300; ++level) {
    if (level % 100 == 0) {
      touch(at / "a.jpg");
      touch(at / "z/q.jpg");
    }
    at /= "d";
  }
  at = root;
  std::vector<fs::path> siblings;
  for (int level = 0; level <= 300; ++level) {
    if (level % 100 == 0) {
      // "a.jpg" sorts before "d", so these photos are met on the way down, from the root to level
      // 300.
      expected.push_back((at / "a.jpg").lexically_relative(dir.path()).string());
      expected_groups.push_back({root, at, {at / "a.jpg"}});
      siblings.push_back(at / "z");
    }
    at /= "d";
  }
  // Depth first: each level's sibling "z" comes after everything below "d".
  for (auto s = siblings.rbegin(); s != siblings.rend(); ++s) {
    expected.push_back((*s / "q.jpg").lexically_relative(dir.path()).string());
    expected_groups.push_back({root, *s, {*s / "q.jpg"}});
  }
  std::vector<std::string> files;
  std::vector<FoundFile> found;
  GroupedSources grouped;
  {
    // The limit covers only the walks; the comparisons below run with the usual one again.
    const ScopedFileLimit limit(64);
    collect_files(root, files);
    collect_file_stats(root, found);
    grouped = group_sources({root}, compute::make_cancel_flag());
  }
  EXPECT_EQ(relative(dir, files), expected);
  ASSERT_EQ(found.size(), expected.size());
  // A photo can be listed without its size and time, so a matching list of paths would not show
  // that the deep ones were read.
  for (const FoundFile& f : found) EXPECT_TRUE(f.look) << f.path;
  EXPECT_EQ(grouped.groups, expected_groups);

  // Emptied, the whole chain goes, deepest first.
  for (const std::string& file : files) fs::remove(file);
  {
    const ScopedFileLimit limit(64);
    remove_empty_dirs(root);
  }
  // All 300 "d" folders and the four "z" folders are gone, while the root stays even though it is
  // now empty.
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::is_empty(root));
}

// The gate is an awaitable, so it has to be run to its end before there is a value to check.
TEST(AlwaysContinue, YieldsTrue) { EXPECT_TRUE(testing::run_awaitable(always_continue())); }

}  // namespace
}  // namespace vornelic::scan
