/*
 * Checks that is_valid_utf8 refuses malformed byte sequences wherever they sit in a text, and that
 * lossy_utf8 puts U+FFFD in place of a bad byte.
 */
#include "core/util/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

using testing::TempDir;

TEST(Utf8, ValidatesAndReplacesLossily) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  // Past runs of ASCII, as paths have them.
  EXPECT_TRUE(is_valid_utf8("/a/longer/path/of/ascii/only.webp"));
  EXPECT_TRUE(is_valid_utf8("/a/longer/path/\xC3\xA9t\xC3\xA9/only.webp"));
  // The bad bytes start at offset 8 here, then at 7 and 16, around the edges of eight-byte blocks.
  EXPECT_FALSE(is_valid_utf8("eight ok\xE2\x82"));
  EXPECT_FALSE(is_valid_utf8("seven..\xFF" "abcdefgh"));
  EXPECT_FALSE(is_valid_utf8("sixteen bytes ok\xC0\xAF"));
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vornelic::util
