// Stored map resources are single gzip streams; everything else is refused.
#include <gtest/gtest.h>

#include "core/map/gzip.h"

namespace vornelic::map {
namespace {

TEST(Gzip, RoundTripsAndRefusesDamagedStreams) {
  std::string content;
  // The bytes repeat with a period of 251, since 7 and 251 share no factor, so the content packs
  // well while neighbouring bytes still differ.
  for (int i = 0; i < 50'000; ++i) content += static_cast<char>(i * 7 % 251);
  auto packed = gzip_compress(content, 1);
  ASSERT_TRUE(packed.has_value());
  ASSERT_EQ(gzip_inflate(*packed, content.size()).value(), content);
  // Empty content still packs to a whole stream, and a limit of 0 admits it because the limit is
  // inclusive.
  EXPECT_EQ(gzip_inflate(gzip_compress("", 1).value(), 0).value(), "");

  // The trailer is four bytes of CRC-32 followed by four of length, so size - 6 is the third CRC
  // byte.
  std::string bad_crc = *packed;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  struct Case {
    const char* what;
    std::string stream;
    std::size_t limit;
  };
  const Case cases[] = {
      {"not gzip", "{\"version\": 8}", 1 << 20},
      {"empty", "", 1 << 20},
      {"truncated", packed->substr(0, packed->size() / 2), 1 << 20},
      {"without its trailer", packed->substr(0, packed->size() - 8), 1 << 20},
      {"bad checksum", bad_crc, 1 << 20},
      {"bytes after the stream", *packed + "x", 1 << 20},
      {"larger than allowed", *packed, content.size() - 1},
  };
  for (const auto& c : cases) {
    auto out = gzip_inflate(c.stream, c.limit);
    EXPECT_FALSE(out.has_value()) << c.what;
    if (!out) {
      EXPECT_FALSE(out.error().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace vornelic::map
