#include "core/util/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

using testing::TempDir;

TEST(ReplaceFile, ReplacesWholeFileAndAppliesModeDespiteUmask) {
  TempDir dir;
  auto target = dir / "settings.json";
  testing::write_text(target, "old contents that are longer");
  mode_t old_umask = ::umask(0);
  auto w = replace_file(target, "new", {.mode = 0600});
  ::umask(old_umask);
  ASSERT_TRUE(w);
  EXPECT_EQ(testing::read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(ReplaceFile, FailureNamesTempAndKeepsTarget) {
  TempDir dir;
  auto target = dir / "a.json";
  testing::write_text(target, "keep");
  auto w = replace_file(target, "x", {.temp_path = dir / "missing-dir" / "a.tmp"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().path, dir / "missing-dir" / "a.tmp");
  EXPECT_EQ(testing::read_text(target), "keep");
}

TEST(Utf8, ValidatesAndReplacesLossily) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vornelic::util
