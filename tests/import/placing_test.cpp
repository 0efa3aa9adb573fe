// Placing originals on real file systems: copies and moves within one, moves
// across two (a tmpfs mounted here, else /dev/shm against the temp folder), a
// full file system, and roll-backs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/import/copy.h"
#include "core/import/destination.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_only.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vornelic::import::destination {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The nanosecond part is not zero, so a copy that keeps only whole seconds or microseconds fails
// the comparison.
constexpr timespec kMtime{1'500'000'000, 123'456'789};
// After the modification time and ahead of the clock, so that reading the
// source under relatime leaves it as it is.
constexpr timespec kAtime{4'000'000'000, 987'654'321};

// The times are set last because writing the body would change the modification time again. A
// failed ASSERT leaves only this helper, not the test that called it.
void source_file(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, body);
  const timespec times[2] = {kAtime, kMtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

timespec atime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_atim;
}

bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Every name in `dir` and below, hidden ones included.
std::vector<std::string> all_names(const fs::path& dir) {
  // An error ends the walk without a report, so a folder that cannot be opened gives an empty
  // list, as an empty one does. Links to folders are listed but not entered. The order of a
  // directory walk is unspecified, hence the sort.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the full listing of the root as well as the placed file, so that a temporary file left
// beside the copy would show up, hidden or not.
TEST(PlaceFile, CopyKeepsTheSourceAndItsTimeAndNeverReplaces) {
  TempDir dir;
  const fs::path root = dir / "lib", source = dir / "in/a.jpg";
  fs::create_directories(root);
  source_file(source, "photo bytes");
  auto placed = place_file(CopyTo{"2023/a.jpg"}, root, source);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, (PlacedFile{"2023/a.jpg", source}));
  EXPECT_EQ(testing::read_text(root / "2023/a.jpg"), "photo bytes");
  EXPECT_TRUE(same_time(mtime_of(root / "2023/a.jpg"), kMtime));
  EXPECT_TRUE(same_time(atime_of(root / "2023/a.jpg"), atime_of(source)));
  EXPECT_EQ(testing::read_text(source), "photo bytes");
  EXPECT_EQ(all_names(root), (std::vector<std::string>{"2023", "2023/a.jpg"}));

  // The planned name taken since the plan (another device importing into the
  // same share): other content takes the next free name, the same content is
  // the file placed already, and undoing that one leaves it.
  source_file(dir / "in/other.jpg", "other bytes");
  source_file(dir / "in/third.jpg", "third bytes");
  source_file(dir / "in/again.jpg", "photo bytes");
  // A folder holds the name just as a file does, so the search for a free name passes (2) and the
  // next copy becomes (3).
  fs::create_directory(root / "2023/a (2).jpg");  // not even a file
  auto other = place_file(CopyTo{"2023/a.jpg"}, root, dir / "in/other.jpg");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, (PlacedFile{"2023/a (3).jpg", dir / "in/other.jpg"}));
  auto third = place_file(CopyTo{"2023/a.jpg"}, root, dir / "in/third.jpg");
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->stored_path, "2023/a (4).jpg");
  auto same = place_file(CopyTo{"2023/a.jpg"}, root, dir / "in/again.jpg");
  ASSERT_TRUE(same.has_value()) << same.error();
  // The result names the file that was there already and sets the last field, already_there; no
  // second copy is made.
  EXPECT_EQ(*same, (PlacedFile{"2023/a.jpg", dir / "in/again.jpg", std::nullopt, true}));
  // Undoing must respect already_there: this placement did not create the file, so removing it
  // would take away an original that belongs to an earlier import.
  undo_placement(CopyTo{"2023/a.jpg"}, root, *same);
  EXPECT_EQ(testing::read_text(root / "2023/a.jpg"), "photo bytes");
  EXPECT_EQ(testing::read_text(root / "2023/a (3).jpg"), "other bytes");
  EXPECT_EQ(testing::read_text(root / "2023/a (4).jpg"), "third bytes");
  // A blank sorts before a dot, which is why the numbered names come ahead of a.jpg.
  EXPECT_EQ(all_names(root),
            (std::vector<std::string>{"2023", "2023/a (2).jpg", "2023/a (3).jpg", "2023/a (4).jpg", "2023/a.jpg"}));
}

// The cases that leave the root use the unreadable source on purpose. Their error speaks of the
// path and not of permissions, which shows that the destination is checked before the source is
// opened.
TEST(PlaceFile, FailedCopiesLeaveNoFileBehind) {
  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / "2023");
  source_file(dir / "in/locked.jpg", "secret");
  fs::permissions(dir / "in/locked.jpg", fs::perms::none);
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  const struct {
    const char* name;
    FilePlacement placement;
    fs::path source;
    const char* error;
  } cases[] = {
      {"missing source", CopyTo{"2023/a.jpg"}, dir / "in/missing.jpg",
       "copy failed: No such file or directory (os error 2)"},
      {"unreadable source", CopyTo{"2023/b.jpg"}, dir / "in/locked.jpg", "copy failed: Permission denied (os error 13)"},
      {"a link inside the library", CopyTo{"linked/c.jpg"}, dir / "in/locked.jpg",
       "copy failed: path leaves the library root"},
      {"a destination leaving the root", CopyTo{"../d.jpg"}, dir / "in/locked.jpg",
       "copy failed: path leaves the library root"},
      {"a move through a link", MoveTo{"linked/e.jpg"}, dir / "in/locked.jpg",
       "move failed: path leaves the library root"},
  };
  testing::ScopedNoPermissionBypass no_bypass;  // mode 000 must deny the read, also under root
  if (!no_bypass.active()) GTEST_SKIP() << "permission bits cannot be enforced here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = place_file(c.placement, root, c.source);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), c.error);
  }
  // Only the folder and the link made above remain, and nothing was written through the link into
  // the folder outside.
  EXPECT_EQ(all_names(root), (std::vector<std::string>{"2023", "linked"}));
  EXPECT_TRUE(all_names(dir / "outside").empty());
  EXPECT_TRUE(fs::exists(dir / "in/locked.jpg"));
  fs::permissions(dir / "in/locked.jpg", fs::perms::owner_all);
}

// The body of 1 MiB cannot fit into 256 KiB, so writing fails partway. The source lies on another
// file system, where a rename is impossible, so the move has to copy as well and meets the same
// error.
TEST(PlaceFile, AFullFileSystemLeavesTheSourceIntactAndNoPartialFile) {
  TempDir dir;
  testing::ScopedTmpfs small(dir / "small", 256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path root = small.path() / "lib";
  fs::create_directories(root);
  const std::string big(1024 * 1024, 'p');
  source_file(dir / "in/big.mov", big);
  for (const FilePlacement& placement : {FilePlacement{CopyTo{"2023/big.mov"}}, FilePlacement{MoveTo{"2023/big.mov"}}}) {
    auto placed = place_file(placement, root, dir / "in/big.mov");
    ASSERT_FALSE(placed.has_value());
    // Only the end is compared, because the text in front differs between a copy and a move.
    EXPECT_TRUE(placed.error().ends_with("No space left on device (os error 28)")) << placed.error();
    // The year folder created for the destination stays; only the partial file is removed.
    EXPECT_EQ(all_names(root), std::vector<std::string>{"2023"});
    EXPECT_EQ(testing::read_text(dir / "in/big.mov"), big);
  }
}

// The source lies in the temp folder both times. The root in the same folder can be reached by a
// rename, while the far root needs a copy followed by removing the source, and the outcome must be
// the same for both.
TEST(PlaceFile, MovesWithinAndAcrossFileSystems) {
  TempDir dir;
  testing::ScopedTmpfs other(dir / "other", 16 * 1024 * 1024);
  fs::path far = other.path();
  const bool on_shm = !other.mounted();
  if (on_shm) {
    // The process id keeps test processes running at the same time out of each other's folder.
    far = fs::path("/dev/shm") / ("vornelic-placing-" + std::to_string(::getpid()));
    fs::create_directories(far);
  }
  // Were both on one device, the second round would only repeat the rename, and the move across
  // file systems would go untested.
  ASSERT_NE(testing::device_of(far), testing::device_of(dir.path()));
  for (const fs::path& root : {dir / "lib", far / "lib"}) {
    SCOPED_TRACE(root.string());
    fs::create_directories(root);
    const fs::path source = dir / "in/clip.mov";
    source_file(source, "movie bytes");
    auto placed = place_file(MoveTo{"2023/2023-07/clip.mov"}, root, source);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->stored_path, "2023/2023-07/clip.mov");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(testing::read_text(root / "2023/2023-07/clip.mov"), "movie bytes");
    EXPECT_TRUE(same_time(mtime_of(root / "2023/2023-07/clip.mov"), kMtime));
    // A move must also carry the access time, which is compared with the constant because the
    // source no longer exists.
    EXPECT_TRUE(same_time(atime_of(root / "2023/2023-07/clip.mov"), kAtime));
    EXPECT_EQ(all_names(root), (std::vector<std::string>{"2023", "2023/2023-07", "2023/2023-07/clip.mov"}));

    // Moving onto a name taken by other content replaces nothing: the next
    // free name; onto the same content, that file stands and the source stays.
    source_file(source, "second");
    auto taken = place_file(MoveTo{"2023/2023-07/clip.mov"}, root, source);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->stored_path, "2023/2023-07/clip (2).mov");
    EXPECT_EQ(testing::read_text(root / "2023/2023-07/clip (2).mov"), "second");
    EXPECT_EQ(testing::read_text(root / "2023/2023-07/clip.mov"), "movie bytes");
    source_file(source, "movie bytes");
    auto same = place_file(MoveTo{"2023/2023-07/clip.mov"}, root, source);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_TRUE(same->already_there);
    EXPECT_EQ(same->stored_path, "2023/2023-07/clip.mov");
    EXPECT_EQ(testing::read_text(source), "movie bytes");

    // Rolling the move back puts the file under its old path, recreating its folder.
    fs::remove_all(dir / "in");
    // The first placement is undone here, and its file still holds the original bytes despite the
    // two later moves onto its name. With the folder of the source deleted, the undo has to create
    // it again.
    undo_placement(MoveTo{"2023/2023-07/clip.mov"}, root, *placed);
    EXPECT_EQ(testing::read_text(source), "movie bytes");
    EXPECT_FALSE(fs::exists(root / "2023/2023-07/clip.mov"));
    fs::remove_all(dir / "in");
  }
  if (on_shm) fs::remove_all(far);
}

// Removing a name needs write permission on its folder, so the move fails as a whole and no copy
// may remain in the library. This differs from a read-only file system, where the copy is kept.
TEST(PlaceFile, AMoveWhoseSourceCannotBeRemovedLeavesItInPlace) {
  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  source_file(dir / "in/a.jpg", "bytes");
  {
    testing::ScopedReadOnly read_only(dir / "in");
    auto placed = place_file(MoveTo{"a.jpg"}, root, dir / "in/a.jpg");
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), "move failed: Permission denied (os error 13)");
  }
  EXPECT_TRUE(fs::exists(dir / "in/a.jpg"));
  EXPECT_FALSE(fs::exists(root / "a.jpg"));
}

TEST(PlaceFile, AMoveFromAReadOnlyMediumKeepsBoth) {
  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  testing::ScopedTmpfs card(dir / "card", 1024 * 1024);
  if (!card.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  source_file(card.path() / "DCIM/a.jpg", "card bytes");
  // The photo has to be written before this call, since afterwards the card takes no changes.
  ASSERT_TRUE(card.make_read_only());

  auto placed = place_file(MoveTo{"2023/a.jpg"}, root, card.path() / "DCIM/a.jpg");
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(placed->stored_path, "2023/a.jpg");
  // The move counts as a success, and source_kept holds the reason why the source could not be
  // removed. The undo relies on it to tell this case from a real move.
  EXPECT_EQ(placed->source_kept, "Read-only file system (os error 30)");
  EXPECT_EQ(testing::read_text(root / "2023/a.jpg"), "card bytes");
  EXPECT_TRUE(same_time(mtime_of(root / "2023/a.jpg"), kMtime));
  EXPECT_EQ(testing::read_text(card.path() / "DCIM/a.jpg"), "card bytes");

  // Rolling it back removes the copy only: the source never left.
  undo_placement(MoveTo{"2023/a.jpg"}, root, *placed);
  EXPECT_FALSE(fs::exists(root / "2023/a.jpg"));
  EXPECT_EQ(testing::read_text(card.path() / "DCIM/a.jpg"), "card bytes");

  // A plain move back onto the card fails and leaves nothing there.
  source_file(root / "back.jpg", "library bytes");
  // The destination is the read-only side here, so there is no copy to keep and the move fails.
  // The error is the bare system text, without the "move failed: " that place_file puts in front.
  auto back = move_file(root / "back.jpg", card.path() / "back.jpg");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().display(), "Read-only file system (os error 30)");
  EXPECT_EQ(testing::read_text(root / "back.jpg"), "library bytes");
  EXPECT_FALSE(fs::exists(card.path() / "back.jpg"));
}

// An original in place is only recorded: its stored path is the source relative to the root. A
// source outside the root has no such path, so the call fails and leaves the file alone.
TEST(PlaceFile, InPlaceAndRollingBackACopy) {
  TempDir dir;
  const fs::path root = dir / "lib";
  source_file(root / "2023/a.jpg", "bytes");
  auto in_place = place_file(InPlace{}, root, root / "2023/a.jpg");
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->stored_path, "2023/a.jpg");
  source_file(dir / "out.jpg", "outside");
  auto outside = place_file(InPlace{}, root, dir / "out.jpg");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("relativize failed: ")) << outside.error();
  EXPECT_TRUE(fs::exists(dir / "out.jpg"));

  auto copied = place_file(CopyTo{"2024/b.jpg"}, root, dir / "out.jpg");
  ASSERT_TRUE(copied.has_value());
  undo_placement(CopyTo{"2024/b.jpg"}, root, *copied);
  EXPECT_FALSE(fs::exists(root / "2024/b.jpg"));
  EXPECT_TRUE(fs::exists(dir / "out.jpg"));
  // The capture starts after the first undo, so the one warning counted comes from the second.
  testing::LogCapture log;
  undo_placement(CopyTo{"2024/b.jpg"}, root, *copied);  // already gone: a warning, nothing else
  EXPECT_EQ(log.count("[import] failed to remove orphaned copy"), 1);
}

TEST(CopyPreservingMtime, CreatesFoldersAndRefusesATakenName) {
  TempDir dir;
  source_file(dir / "a", "bytes");
  ASSERT_TRUE(copy::copy_preserving_mtime(dir / "a", dir / "x/y/b").has_value());
  EXPECT_EQ(testing::read_text(dir / "x/y/b"), "bytes");
  EXPECT_TRUE(same_time(mtime_of(dir / "x/y/b"), kMtime));
  EXPECT_TRUE(same_time(atime_of(dir / "x/y/b"), atime_of(dir / "a")));
  // This lower step refuses a taken name even for identical content. Choosing the next free name
  // or accepting the same content is left to place_file.
  EXPECT_EQ(copy::copy_preserving_mtime(dir / "a", dir / "x/y/b").error().code, std::errc::file_exists);
  // The folder z does not exist yet, so move_file has to create the parents of its destination as
  // the copy does.
  ASSERT_TRUE(move_file(dir / "x/y/b", dir / "z/c").has_value());
  EXPECT_FALSE(fs::exists(dir / "x/y/b"));
  EXPECT_EQ(testing::read_text(dir / "z/c"), "bytes");
}

}  // namespace
}  // namespace vornelic::import::destination
