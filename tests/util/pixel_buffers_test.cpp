// Kept image buffers: a taken buffer is always the size asked for and all
// zeros, whatever the buffer it reuses held, and the kept total stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/util/pixel_buffers.h"

namespace vornelic::util {
namespace {

bool all_zero(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(PixelBuffers, ATakenBufferIsTheAskedSizeAndZeroWhateverItHeldBefore) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::size_t given, taken;
  };
  // The same size, a smaller one (the kept buffer is larger), a larger one
  // (nothing kept fits), a small one below what is kept and an empty one.
  const Case cases[] = {{kMiB, kMiB}, {3 * kMiB, kMiB + 17}, {kMiB, 2 * kMiB}, {kMiB, 1000}, {kMiB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + " given, " + std::to_string(c.taken) + " taken");
    std::vector<std::uint8_t> dirty(c.given, 0xAB);
    pixel_buffers::give(std::move(dirty));
    const auto got = pixel_buffers::take(c.taken);
    EXPECT_EQ(got.size(), c.taken);
    EXPECT_TRUE(all_zero(got));
  }
}

TEST(PixelBuffers, TheKeptTotalIsBoundedHoweverManyAreGiven) {
  for (int i = 0; i < 64; ++i) pixel_buffers::give(std::vector<std::uint8_t>(8u << 20, 1));
  pixel_buffers::give(std::vector<std::uint8_t>(64u << 20, 1));  // larger than any buffer kept
  EXPECT_LE(pixel_buffers::kept_bytes(), 48u << 20);
  // What is kept is used again: a take of a kept size leaves less kept.
  const std::size_t before = pixel_buffers::kept_bytes();
  ASSERT_GT(before, 0u);
  const auto got = pixel_buffers::take(8u << 20);
  EXPECT_LT(pixel_buffers::kept_bytes(), before);
  EXPECT_TRUE(all_zero(got));
}

}  // namespace
}  // namespace vornelic::util
