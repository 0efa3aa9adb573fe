// Mutated camera files: every call ends with code 0 or -1, never a crash, a
// hang or an image that does not match its reported size.
#include <gtest/gtest.h>

#include <random>

#include "tests/rawbridge/bridge_under_test.h"
#include "tests/support/dng_writer.h"

namespace vornelic::testing {
namespace {

std::vector<uint8_t> mutate(const std::vector<uint8_t>& seed, std::mt19937& rng) {
  std::vector<uint8_t> bytes = seed;
  const int how = static_cast<int>(rng() % 4);
  if (how == 0) {
    bytes.resize(rng() % bytes.size());  // cut anywhere
    return bytes;
  }
  // Most of a TIFF's meaning sits in its first few hundred bytes: the header,
  // the directories and their values.
  const size_t hot = std::min<size_t>(bytes.size(), how == 1 ? 512 : bytes.size());
  const int flips = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < flips; ++i) {
    const size_t at = rng() % hot;
    bytes[at] = how == 3 ? static_cast<uint8_t>(0xFF) : static_cast<uint8_t>(rng());
  }
  return bytes;
}

TEST(RawbridgeFuzz, MutatedFixturesEndCleanly) {
  const std::vector<std::vector<uint8_t>> seeds = {
      make_cfa_dng({.width = 48, .height = 32}),
      make_cfa_dng({.width = 64, .height = 48, .orientation = 8, .preview = DngPreview{32, 24}}),
      make_cfa_dng({.width = 64, .height = 48,
                    .preview = DngPreview{32, 24, DngPreviewKind::Rgb8}}),
  };
  std::mt19937 rng(20261221);
  for (int round = 0; round < 400; ++round) {
    const auto bytes = mutate(seeds[static_cast<size_t>(round) % seeds.size()], rng);
    SCOPED_TRACE(round);
    const DecodeOutcome d = bridge_decode(bytes);
    ASSERT_TRUE(d.code == 0 || d.code == -1) << d.code << " " << d.message;
    if (d.code == 0) {
      ASSERT_EQ(d.rgba.size(), size_t{d.width} * d.height * 4);
      const SizeOutcome s = bridge_dimensions(bytes);
      if (s.code == 0) {
        EXPECT_EQ(s.width, d.width);
        EXPECT_EQ(s.height, d.height);
      }
    } else {
      ASSERT_FALSE(d.message.empty());
    }
    const BytesOutcome p = bridge_preview(bytes);
    ASSERT_TRUE(p.code == 0 || p.code == -1) << p.code << " " << p.message;
    if (p.code == 0) {
      ASSERT_GE(p.bytes.size(), 3u);
      ASSERT_EQ(p.bytes[0], 0xFF);
      ASSERT_EQ(p.bytes[1], 0xD8);
    }
  }
}

}  // namespace
}  // namespace vornelic::testing
