// The area-average filter of the resampler: each output pixel the mean of the
// source area it covers, partly covered pixels by their share.
#include <gtest/gtest.h>

#include <vector>

#include "core/thumb_cache/resample.h"

namespace vornelic::thumb_cache {
namespace {

RgbaImage row_of(const std::vector<std::uint8_t>& values) {
  RgbaImage img{static_cast<std::uint32_t>(values.size()), 1, {}};
  for (std::uint8_t v : values) img.pixels.insert(img.pixels.end(), {v, v, v, 255});
  return img;
}

std::vector<std::uint8_t> reds(const RgbaImage& img) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) out.push_back(img.pixels[i]);
  return out;
}

TEST(ResampleArea, MeansOfTheCoveredSourceArea) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::uint32_t out;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {{255, 0, 0}, 1, {85}},
      {{255, 0, 0, 255, 0, 0}, 2, {85, 85}},
      // 4 to 3: each output covers 4/3 of a pixel.
      {{0, 120, 240, 60}, 3, {30, 180, 105}},
      {{10, 20}, 2, {10, 20}},
  };
  for (const Case& c : cases) {
    const RgbaImage out = resize(row_of(c.in), c.out, 1, Filter::Area);
    EXPECT_EQ(reds(out), c.expected);
  }
}

TEST(ResampleArea, BothDirectionsAndAlpha) {
  // 4 x 2 of one colour per column pair, reduced to 2 x 1.
  RgbaImage img{4, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x < 2 ? 100 : 200),
                                                                      static_cast<std::uint8_t>(y == 0 ? 0 : 50), 7,
                                                                      static_cast<std::uint8_t>(x == 0 ? 0 : 255)});
  const RgbaImage out = resize(img, 2, 1, Filter::Area);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{100, 25, 7, 128, 200, 25, 7, 255}));
}

}  // namespace
}  // namespace vornelic::thumb_cache
