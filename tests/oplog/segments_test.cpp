#include "core/oplog/segments.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/oplog/share_file.h"
#include "core/util/uuid.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Segments, NamesParseOnlyInTheirOwnForm) {
  EXPECT_EQ(writer::segment_name(1), "0000000001.ops.ndjson");
  EXPECT_EQ(writer::segment_name(10000000000ull), "10000000000.ops.ndjson");
  EXPECT_EQ(writer::parse_segment_name("0000000000.ops.ndjson"), 0u);
  EXPECT_EQ(writer::parse_segment_name("00000000002.ops.ndjson"), 2u);
  EXPECT_EQ(writer::parse_segment_name("18446744073709551615.ops.ndjson"), UINT64_MAX);
  EXPECT_EQ(writer::segment_name(9999999999ull), "9999999999.ops.ndjson");
  for (const char* bad : {"123.ops.ndjson", "0000000003.ops.ndjson.tmp-x", "0000000003.ops.json",
                          "+000000003.ops.ndjson", "18446744073709551616.ops.ndjson", ".ops.ndjson",
                          "000000000a.ops.ndjson"})
    EXPECT_FALSE(writer::parse_segment_name(bad)) << bad;
}

TEST(Segments, NextSegmentIsOneAboveTheHighest) {
  TempDir tmp;
  const std::string rel = ".vornelic/sync/dev";
  fs::path dir = tmp / rel;
  fs::create_directories(tmp / ".vornelic");
  ASSERT_TRUE(writer::write_next_segment(tmp.path(), rel, "a\n"));  // creates the folder
  EXPECT_EQ(testing::read_text(dir / "0000000001.ops.ndjson"), "a\n");
  testing::write_text(dir / "0000000007.ops.ndjson", "x\n");
  testing::write_text(dir / "0000000009.ops.ndjson.tmp-1234", "partial");
  ASSERT_TRUE(writer::write_next_segment(tmp.path(), rel, "b\n"));
  EXPECT_EQ(testing::read_text(dir / "0000000008.ops.ndjson"), "b\n");
  EXPECT_EQ(*writer::list_segment_seqs(tmp.path(), rel), (std::vector<std::uint64_t>{1, 7, 8}));
  EXPECT_TRUE(writer::list_segment_seqs(tmp.path(), "missing")->empty());
}

// What lies in a device folder under a segment's name but is not one of ours.
struct Folder {
  TempDir tmp;
  const std::string rel = ".vornelic/sync/dev";
  fs::path dir = tmp / rel;
  Folder() { fs::create_directories(dir); }
  void file(std::uint64_t seq) { testing::write_text(dir / writer::segment_name(seq), "x\n"); }
  std::vector<std::uint64_t> seqs() { return *writer::list_segment_seqs(tmp.path(), rel); }
};

TEST(Segments, OnlyRegularFilesWithinTheStoredRangeAreSegments) {
  Folder f;
  f.file(1);
  fs::create_directory(f.dir / writer::segment_name(2));
  ASSERT_EQ(::mkfifo((f.dir / writer::segment_name(3)).c_str(), 0600), 0);
  fs::create_symlink(f.dir / writer::segment_name(1), f.dir / writer::segment_name(4));
  testing::write_text(f.dir / "18446744073709551615.ops.ndjson", "x\n");  // past the stored range
  testing::write_text(f.dir / "9223372036854775808.ops.ndjson", "x\n");
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{1}));
  // The writer steps over every name that is taken, whatever lies there.
  auto next = writer::write_next_segment(f.tmp.path(), f.rel, "y\n");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(*next, 5u);
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{1, 5}));
}

TEST(Segments, NumbersNeverRestartAndNeverWrap) {
  Folder f;
  f.file(1);
  f.file(2);
  // Emptied from outside: the written mark keeps the numbering going.
  fs::remove(f.dir / writer::segment_name(1));
  fs::remove(f.dir / writer::segment_name(2));
  EXPECT_EQ(*writer::write_next_segment(f.tmp.path(), f.rel, "a\n", 2), 3u);
  // A segment written before a kill kept its number from being recorded.
  EXPECT_EQ(*writer::write_next_segment(f.tmp.path(), f.rel, "b\n", 2), 4u);

  // At the end of the range of its own numbers nothing is written, and the failure says why.
  Folder full;
  auto r = writer::write_next_segment(full.tmp.path(), full.rel, "c\n", writer::kSegmentSeqMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::value_too_large);
  EXPECT_NE(r.error().display().find("are used up"), std::string::npos);
  EXPECT_TRUE(full.seqs().empty());
}

// A name beyond a gap above what the device wrote, or far above its segments
// when it has no mark, was planted by another computer: the numbering goes on
// from the device's own, and the planted entry stays.
TEST(Segments, ANumberFarAboveTheWrittenMarkIsNotCounted) {
  struct Case {
    std::uint64_t mark;
    std::uint64_t planted;
    std::uint64_t next;
  } cases[] = {
      {2, writer::kSegmentSeqMax, 3},
      {2, 9'999'999'999, 3},
      {0, writer::kSegmentSeqMax, 3},
      {2, 2 + writer::kOwnSeqSlack, 3},
      // Two numbers ahead: counting on from it left a gap readers wait at.
      {2, 4, 3},
      {2, 3, 4},  // right above the mark: written before a kill kept it unrecorded
      {0, writer::kOwnSeqSlack, 1 + writer::kOwnSeqSlack},  // no mark: near enough, maybe ours
      {0, 1 + writer::kOwnSeqSlack, 3},
  };
  for (const auto& c : cases) {
    Folder f;
    f.file(1);
    f.file(2);
    f.file(c.planted);
    auto next = writer::write_next_segment(f.tmp.path(), f.rel, "a\n", c.mark);
    ASSERT_TRUE(next) << c.planted << ": " << next.error().display();
    EXPECT_EQ(*next, c.next) << c.planted;
    EXPECT_TRUE(fs::exists(f.dir / writer::segment_name(c.planted))) << c.planted;
  }
}

TEST(Prune, RemovesOwnOldSegmentsButNeverTheNewestOrForeignNames) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> files;
    std::uint64_t limit;
    std::uint64_t removed;
    std::vector<std::uint64_t> left;
  } cases[] = {
      {"limit above all", {1, 2, 3}, 5, 2, {3}},
      {"limit below all", {4, 5, 6, 7, 8, 9, 10}, 3, 0, {4, 5, 6, 7, 8, 9, 10}},
      {"one segment", {1}, 9, 0, {1}},
      {"empty", {}, 9, 0, {}},
      {"limit 0", {1, 2}, 0, 0, {1, 2}},
  };
  for (const auto& c : cases) {
    Folder f;
    for (auto s : c.files) f.file(s);
    auto removed = prune::remove_segments_through(f.tmp.path(), f.rel, c.limit);
    ASSERT_TRUE(removed) << c.what;
    EXPECT_EQ(*removed, c.removed) << c.what;
    EXPECT_EQ(f.seqs(), c.left) << c.what;
  }
  EXPECT_EQ(*prune::remove_segments_through(fs::temp_directory_path(), "no/such/folder", 9), 0u);

  // A longer padding, a folder and a link under segment names are not ours: they
  // stay, and pruning goes on past them.
  Folder f;
  f.file(1);
  testing::write_text(f.dir / "00000000002.ops.ndjson", "x\n");
  fs::create_directory(f.dir / writer::segment_name(3));
  fs::create_symlink(f.dir / writer::segment_name(1), f.dir / writer::segment_name(4));
  f.file(5);
  f.file(6);
  EXPECT_EQ(*prune::remove_segments_through(f.tmp.path(), f.rel, 10), 2u);
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_TRUE(fs::exists(f.dir / "00000000002.ops.ndjson"));
  EXPECT_TRUE(fs::is_directory(f.dir / writer::segment_name(3)));
  EXPECT_TRUE(fs::is_symlink(f.dir / writer::segment_name(4)));
}

TEST(Prune, LeftoverTemporariesGoAfterADay) {
  Folder f;
  const std::string tmp_name = writer::segment_name(7) + ".tmp-" + Uuid::new_v4().to_string();
  const std::string fresh_name = writer::segment_name(8) + ".tmp-" + Uuid::new_v4().to_string();
  for (const auto& n : {tmp_name, fresh_name, std::string("notes.tmp-") + Uuid::new_v4().to_string(),
                        writer::segment_name(9) + ".tmp-not-a-uuid"})
    testing::write_text(f.dir / n, "partial");
  f.file(1);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (auto& e : fs::directory_iterator(f.dir))
    if (e.path().filename() != fresh_name) fs::last_write_time(e.path(), old);
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_EQ(*prune::remove_stale_temporaries(f.tmp.path(), f.rel, now_ms), 1u);
  EXPECT_FALSE(fs::exists(f.dir / tmp_name));
  EXPECT_TRUE(fs::exists(f.dir / fresh_name));
  std::size_t left = 0;
  for (auto& e : fs::directory_iterator(f.dir)) left += e.is_regular_file();
  EXPECT_EQ(left, 4u);  // the fresh one, two foreign names and the segment
}

TEST(ShareFile, NeverReplacesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path dir = tmp / ".vornelic" / "sync";
  fs::create_directories(dir);
  ASSERT_TRUE(share_file::write_new(tmp.path(), ".vornelic/sync", "f", "one"));
  auto again = share_file::write_new(tmp.path(), ".vornelic/sync", "f", "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(again.error().display(), (dir / "f").string() + " is already on the share");
  EXPECT_EQ(testing::read_text(dir / "f"), "one");
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(ShareFile, AMissingHiddenFolderIsNotCreated) {
  TempDir tmp;
  fs::path dir = tmp / ".vornelic" / "sync" / "dev";
  auto r = share_file::write_new(tmp.path(), ".vornelic/sync/dev", "0000000001.ops.ndjson", "x\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().display(), "the library folder of " + dir.string() + " is not there");
  EXPECT_FALSE(fs::exists(tmp / ".vornelic"));
}

TEST(ShareFile, AFailedWriteRemovesItsTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir tmp;
  fs::path dir = tmp / ".vornelic";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  EXPECT_FALSE(share_file::write_new(tmp.path(), ".vornelic", "f", "x"));
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(fs::is_empty(dir));
}

// A link planted in the library (another computer can write there) never
// leads a segment, its folder or its listing out of the library.
TEST(ShareFile, LinksInsideTheLibraryLeadNowhereOutside) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "dev");
  testing::write_text(outside / "dev" / "0000000001.ops.ndjson", "theirs\n");
  struct Case {
    const char* what;
    std::string link;    // beneath the case's own library root
    fs::path target;
    std::string dir;     // the device folder written to
  };
  const Case cases[] = {
      {"device folder", ".vornelic/sync/dev", outside / "dev", ".vornelic/sync/dev"},
      {"sync folder", ".vornelic/sync", outside, ".vornelic/sync/dev"},
      {"hidden folder", ".vornelic", outside, ".vornelic/dev"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp / ("lib" + std::to_string(n++));
    fs::create_directories((root / c.link).parent_path());
    fs::create_directory_symlink(c.target, root / c.link);
    EXPECT_FALSE(share_file::write_new(root, c.dir, "0000000002.ops.ndjson", "mine\n")) << c.what;
    EXPECT_FALSE(writer::list_segment_seqs(root, c.dir)) << c.what;
    EXPECT_FALSE(writer::write_next_segment(root, c.dir, "mine\n")) << c.what;
  }
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(outside)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "a file was written outside the library";
  EXPECT_EQ(testing::read_text(outside / "dev" / "0000000001.ops.ndjson"), "theirs\n");
}


TEST(ShareFile, FoldersNamesAndEmptyContent) {
  TempDir tmp;
  fs::create_directories(tmp / ".vornelic");
  // Several levels below an existing hidden folder, and a folder outside it.
  ASSERT_TRUE(share_file::write_new(tmp.path(), ".vornelic/thumbnails/ab/cd", "x.webp", ""));
  EXPECT_EQ(fs::file_size(tmp / ".vornelic/thumbnails/ab/cd/x.webp"), 0u);
  ASSERT_TRUE(share_file::write_new(tmp.path(), "exports/new", "y", "why"));
  EXPECT_EQ(testing::read_text(tmp / "exports/new/y"), "why");

  auto there = share_file::write_new_at(tmp.path(), "exports/new", "y", "other");
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, share_file::WriteOutcome::AlreadyThere);
  EXPECT_EQ(testing::read_text(tmp / "exports/new/y"), "why");

  const std::string_view bad_names[] = {"", ".", "..", "a/b", std::string_view("a\0b", 3), "\xff"};
  for (std::string_view bad : bad_names) {
    auto refused = share_file::write_new_at(tmp.path(), ".vornelic", bad, "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().ends_with(" has no directory and file name")) << refused.error().display();
  }
  std::size_t entries = 0;
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);
}

// Writers racing for one name (two devices, one content-addressed file): the
// rename that never replaces decides, so exactly one believes it wrote, the file
// is whole, and no temporary file is left.
TEST(ShareFile, RacingWritersOneWins) {
  TempDir tmp;
  fs::create_directories(tmp / ".vornelic/sync");
  for (int round = 0; round < 20; ++round) {
    const std::string name = "f" + std::to_string(round);
    std::atomic<int> written{0}, there{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        auto r = share_file::write_new_at(tmp.path(), ".vornelic/sync", name, std::string(64 * 1024, char('a' + w)));
        ASSERT_TRUE(r);
        (*r == share_file::WriteOutcome::Written ? written : there)++;
      });
    for (auto& t : writers) t.join();
    EXPECT_EQ(written.load(), 1) << name;
    EXPECT_EQ(there.load(), 7) << name;
    const std::string content = testing::read_text(tmp / ".vornelic/sync" / name);
    ASSERT_EQ(content.size(), 64u * 1024);
    EXPECT_EQ(content, std::string(content.size(), content[0]));
  }
  for (auto& e : fs::directory_iterator(tmp / ".vornelic/sync"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(ShareFile, AFullShareLeavesNoTemporaryFile) {
  TempDir tmp;
  testing::ScopedTmpfs share(tmp / "share", 64 * 1024);
  if (!share.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  fs::create_directories(share.path() / ".vornelic");
  auto r = share_file::write_new(share.path(), ".vornelic", "big", std::string(256 * 1024, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_space_on_device);
  EXPECT_TRUE(fs::is_empty(share.path() / ".vornelic"));
}

}  // namespace
}  // namespace vornelic::oplog
