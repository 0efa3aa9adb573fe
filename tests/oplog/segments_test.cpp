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

}  // namespace
}  // namespace vornelic::oplog
