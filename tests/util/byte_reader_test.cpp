/*
 * Checks that bounded reads of integers, slices and ranges yield a value only when every requested
 * byte lies inside the data. The nine bytes in kBytes count up from 1, so an expected value shows
 * both which offsets were read and in which order. The first two tests use ByteReader on memory;
 * the last puts the same bytes behind a file descriptor and in memory and holds both sources to
 * the same checks.
 */
#include "core/util/byte_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/util/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kBytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09"sv;

TEST(ByteReader, ReadsEachWidthInBothOrdersAndNothingPastTheEnd) {
  const ByteReader r(kBytes);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> got;
    std::optional<std::uint64_t> expected;
  };
  // For be32 the end would be UINT64_MAX - 1 + 4, which wraps to 2 and would look as if it were
  // inside nine bytes.
  constexpr std::uint64_t kHuge = UINT64_MAX - 1;  // at + n would wrap
  const Case cases[] = {
      {"u8 first", r.u8(0), 0x01},
      {"u8 last", r.u8(8), 0x09},
      {"u8 past", r.u8(9), std::nullopt},
      {"le16", r.le16(1), 0x0302},
      {"be16", r.be16(1), 0x0203},
      {"le16 at the last byte", r.le16(8), std::nullopt},
      {"le24", r.le24(0), 0x030201},
      {"le32", r.le32(0), 0x04030201},
      {"be32", r.be32(0), 0x01020304},
      {"be32 ending at the end", r.be32(5), 0x06070809},
      {"be32 one past", r.be32(6), std::nullopt},
      {"u16 little", r.u16(0, Endian::little), 0x0201},
      {"u32 big", r.u32(2, Endian::big), 0x03040506},
      {"be64", r.be64(0), 0x0102030405060708},
      {"u64 little", r.u64(1, Endian::little), 0x0908070605040302},
      {"be64 one past", r.be64(2), std::nullopt},
      {"offset that wraps", r.be32(kHuge), std::nullopt},
      {"offset far out", r.u8(UINT64_MAX), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  EXPECT_EQ(ByteReader("").u8(0), std::nullopt);
}

TEST(ByteReader, SlicesAndMatchesStayInside) {
  const ByteReader r(kBytes);
  EXPECT_EQ(r.slice(2, 3), "\x03\x04\x05"sv);
  EXPECT_EQ(r.slice(9, 0), ""sv);  // empty at the very end is inside
  EXPECT_EQ(r.slice(10, 0), std::nullopt);
  EXPECT_EQ(r.slice(5, 5), std::nullopt);
  // Here 1 + UINT64_MAX wraps to 0, so a bounds check on the plain sum would let it through.
  EXPECT_EQ(r.slice(1, UINT64_MAX), std::nullopt);
  EXPECT_TRUE(r.matches(0, "\x01\x02"sv));
  EXPECT_FALSE(r.matches(0, "\x01\x03"sv));
  EXPECT_FALSE(r.matches(8, "\x09\x0A"sv));  // would run past the end
  EXPECT_TRUE(r.has(0, 9));
  EXPECT_FALSE(r.has(0, 10));
}

TEST(ByteSource, FileAndMemoryReadExactlyOrNothing) {
  testing::TempDir dir;
  testing::write_text(dir / "f", std::string(kBytes));
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const FileSource file(fd.get());
  ASSERT_TRUE(file.ok());
  const MemorySource memory(kBytes);
  for (const ByteSource* source : {static_cast<const ByteSource*>(&file), static_cast<const ByteSource*>(&memory)}) {
    EXPECT_EQ(source->size(), kBytes.size());
    std::string out;
    // 7 + 2 = 9 ends exactly at the end and is read; 8 + 2 = 10 is refused whole, although one
    // byte is there.
    ASSERT_TRUE(source->read_at(7, 2, out));
    EXPECT_EQ(out, "\x08\x09"sv);
    EXPECT_FALSE(source->read_at(8, 2, out));
    EXPECT_FALSE(source->read_at(UINT64_MAX, 1, out));
  }
}

}  // namespace
}  // namespace vornelic::util
