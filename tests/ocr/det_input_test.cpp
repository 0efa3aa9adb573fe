// The detector's input: sides, ratios, the filter each shape gets and the
// normalised planes.
#include <gtest/gtest.h>

#include "core/ocr/det.h"
#include "core/thumb_cache/resample.h"

namespace vornelic::ocr {
namespace {

// The size is widened before the multiplication, so w * h * 4 is not computed in 32 bits.
util::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  util::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

// Stripes that a filter's choice shows in the resampled values.
util::RgbaImage stripes(std::uint32_t w, std::uint32_t h) {
  util::RgbaImage img = solid(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Gives four values: 0 off the stripes, 255 on a column, 90 on a row and 165 where they
      // cross.
      const std::uint8_t v = static_cast<std::uint8_t>((x % 3 == 0 ? 255 : 0) ^ (y % 5 == 0 ? 90 : 0));
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = p[1] = p[2] = v;
    }
  return img;
}

TEST(OcrDetInput, SidesAreMultiplesOf32WithTheLongerAtMost960) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The longer side is brought down to 960 if it is larger, then each side is rounded to whole
  // blocks of 32, with at least one. 2000 x 20 scales by 0.48 to 960 x 9.6; 9.6 is 0.3 of a block,
  // which rounds to none, so the height becomes 32.
  const Case cases[] = {
      {960, 540, 960, 544},   // 16.875 blocks round to 17
      {4000, 3000, 960, 736}, // s = 0.24: 22.5 blocks round away from zero
      {10, 10, 32, 32},       // enlarged to the least side
      {2000, 20, 960, 32},
      {32, 32, 32, 32},
      {400, 6000, 64, 960},
  };
  for (const Case& c : cases) {
    const det::DetInput in = det::preprocess(solid(c.w, c.h, 1, 2, 3));
    EXPECT_EQ(in.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(in.height, c.out_h) << c.w << "x" << c.h;
    // The ratios come from the rounded sides, not from the common scale: 4000 x 3000 has 0.24
    // across but 736 / 3000, about 0.2453, down. Mapping boxes back with one scale for both would
    // shift them.
    EXPECT_EQ(in.ratio_w, static_cast<float>(c.out_w) / static_cast<float>(c.w));
    EXPECT_EQ(in.ratio_h, static_cast<float>(c.out_h) / static_cast<float>(c.h));
    EXPECT_EQ(in.values.size(), static_cast<std::size_t>(c.out_w) * c.out_h * 3);
  }
}

TEST(OcrDetInput, PlanesAreBlueGreenRedNormalised) {
  const det::DetInput in = det::preprocess(solid(32, 32, 200, 100, 50));
  // The planes lie one after another, 1024 values each, so red starts at 2048. Any offset within a
  // plane does, as the photo has one colour.
  const std::size_t plane = 32 * 32;
  EXPECT_FLOAT_EQ(in.values[0], (50 / 255.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ(in.values[plane], (100 / 255.0f - 0.456f) / 0.224f);
  EXPECT_FLOAT_EQ(in.values[2 * plane + 7], (200 / 255.0f - 0.406f) / 0.225f);
}

TEST(OcrDetInput, AreaAveragingOnlyWhenBothSidesShrink) {
  struct Case {
    std::uint32_t w, h;
    thumb_cache::Filter filter;
  };
  const Case cases[] = {
      {1500, 900, thumb_cache::Filter::Area},      // both shrink
      {2000, 20, thumb_cache::Filter::Triangle},   // one shrinks, one grows
      {20, 20, thumb_cache::Filter::Triangle},     // both grow
  };
  for (const Case& c : cases) {
    const util::RgbaImage src = stripes(c.w, c.h);
    const det::DetInput in = det::preprocess(src);
    const util::RgbaImage expected = thumb_cache::resize(src, in.width, in.height, c.filter);
    const std::size_t plane = static_cast<std::size_t>(in.width) * in.height;
    std::size_t differing = 0;
    // Compares the first plane, which is blue and therefore byte 2 of each pixel. The comparison
    // is exact, so the arithmetic must stay in the same order as in preprocess. Counting gives one
    // failure per case instead of one per pixel.
    for (std::size_t i = 0; i < plane; ++i)
      differing += in.values[i] != (expected.pixels[i * 4 + 2] / 255.0f - 0.485f) / 0.229f;
    EXPECT_EQ(differing, 0u) << c.w << "x" << c.h;
  }
  // An unchanged size keeps the pixels as they are.
  const util::RgbaImage same = stripes(64, 32);
  const det::DetInput in = det::preprocess(same);
  // Pixel 3 of the top row is a crossing, 165, between neighbours of 90, so any smoothing would
  // change it.
  EXPECT_EQ(in.values[3], (same.pixels[3 * 4 + 2] / 255.0f - 0.485f) / 0.229f);
}

}  // namespace
}  // namespace vornelic::ocr
