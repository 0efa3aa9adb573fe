#include "core/oplog/segments.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/oplog/share_file.h"
#include "tests/support/temp_dir.h"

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
  for (const char* bad : {"123.ops.ndjson", "0000000003.ops.ndjson.tmp-x", "0000000003.ops.json",
                          "+000000003.ops.ndjson", "18446744073709551616.ops.ndjson", ".ops.ndjson",
                          "000000000a.ops.ndjson"})
    EXPECT_FALSE(writer::parse_segment_name(bad)) << bad;
}

TEST(Segments, NextSegmentIsOneAboveTheHighest) {
  TempDir tmp;
  fs::path dir = tmp / ".vornelic" / "sync" / "dev";
  fs::create_directories(tmp / ".vornelic");
  ASSERT_TRUE(writer::write_next_segment(dir, "a\n"));  // creates the folder
  EXPECT_EQ(testing::read_text(dir / "0000000001.ops.ndjson"), "a\n");
  testing::write_text(dir / "0000000007.ops.ndjson", "x\n");
  testing::write_text(dir / "0000000009.ops.ndjson.tmp-1234", "partial");
  ASSERT_TRUE(writer::write_next_segment(dir, "b\n"));
  EXPECT_EQ(testing::read_text(dir / "0000000008.ops.ndjson"), "b\n");
  EXPECT_EQ(*writer::list_segment_seqs(dir), (std::vector<std::uint64_t>{1, 7, 8}));
  EXPECT_TRUE(writer::list_segment_seqs(tmp / "missing")->empty());
}

TEST(ShareFile, NeverReplacesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path dir = tmp / ".vornelic" / "sync";
  fs::create_directories(dir);
  ASSERT_TRUE(share_file::write_new(dir, "f", "one"));
  auto again = share_file::write_new(dir, "f", "two");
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
  auto r = share_file::write_new(dir, "0000000001.ops.ndjson", "x\n");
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
  EXPECT_FALSE(share_file::write_new(dir, "f", "x"));
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace vornelic::oplog
