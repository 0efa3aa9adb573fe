// The scene encoder's input: sizes and crops, the Catmull-Rom resampling, and
// the normalised planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/tags/preprocess.h"
#include "core/thumb_cache/resample.h"

namespace vornelic::tags {
namespace {

using util::RgbaImage;

// Every pixel's red is its column and green its row (mod 256): where a crop
// starts shows in its first pixel.
RgbaImage ramp(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 77;
      p[3] = 255;
    }
  return img;
}

RgbaImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, 255});
  return img;
}

// The crop of the resized image, compared with the resampler's own output.
TEST(ScenePreprocess, BringsTheShorterSideTo224AndCutsTheCentre) {
  struct Case {
    std::uint32_t w, h;          // the image
    std::uint32_t rw, rh;        // resized to
    std::uint32_t x0, y0;        // cut from
  };
  const Case cases[] = {
      {512, 384, 299, 224, 37, 0},
      {384, 512, 224, 299, 0, 37},
      {100, 1000, 224, 2240, 0, 1008},
      {1, 1, 224, 224, 0, 0},
      {225, 224, 225, 224, 0, 0},  // the odd column goes to the right
  };
  for (const auto& c : cases) {
    const RgbaImage src = ramp(c.w, c.h);
    const RgbaImage out = preprocess::resize_center_crop(src);
    ASSERT_EQ(out.width, 224u);
    ASSERT_EQ(out.height, 224u);
    const RgbaImage big = (c.rw == c.w && c.rh == c.h)
                              ? src
                              : thumb_cache::resize(src, c.rw, c.rh, thumb_cache::Filter::CatmullRom);
    // Every pixel: only the square is resampled, and it must be the same bytes.
    for (std::uint32_t y = 0; y < 224; ++y)
      for (std::uint32_t x = 0; x < 224; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(out.pixel(x, y)[k], big.pixel(c.x0 + x, c.y0 + y)[k]) << c.w << "x" << c.h << " at " << x << "," << y;
  }

  // A 224 x 224 image is taken as it is; one with a zero side gives black.
  const RgbaImage square = ramp(224, 224);
  EXPECT_EQ(preprocess::resize_center_crop(square).pixels, square.pixels);
  const RgbaImage black = preprocess::resize_center_crop(RgbaImage{0, 10, {}});
  ASSERT_EQ(black.pixels.size(), 224u * 224u * 4u);
  for (std::uint8_t b : black.pixels) ASSERT_EQ(b, 0);
  // One colour stays that colour, whatever the scale.
  const RgbaImage one = preprocess::resize_center_crop(flat(300, 700, 10, 200, 99));
  for (std::size_t i = 0; i < one.pixels.size(); i += 4) {
    ASSERT_EQ(one.pixels[i], 10);
    ASSERT_EQ(one.pixels[i + 1], 200);
    ASSERT_EQ(one.pixels[i + 2], 99);
  }
}

// Worked by hand from the kernel 1.5|x|^3 - 2.5x^2 + 1 (|x| < 1) and
// -0.5|x|^3 + 2.5x^2 - 4|x| + 2 (|x| < 2), weights divided by their sum, and
// the overshoot clamped to a byte.
TEST(ScenePreprocess, ResamplesWithCatmullRom) {
  RgbaImage two{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  const RgbaImage wide = thumb_cache::resize(two, 4, 1, thumb_cache::Filter::CatmullRom);
  const std::uint8_t expected[] = {0, 53, 202, 255};
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(wide.pixel(x, 0)[0], expected[x]) << x;
  // Vertically the same.
  RgbaImage tall_src{1, 2, {0, 0, 0, 255, 255, 255, 255, 255}};
  const RgbaImage tall = thumb_cache::resize(tall_src, 1, 4, thumb_cache::Filter::CatmullRom);
  for (std::uint32_t y = 0; y < 4; ++y) EXPECT_EQ(tall.pixel(0, y)[1], expected[y]) << y;
}

TEST(ScenePreprocess, WritesNormalisedPlanesRedGreenBlue) {
  RgbaImage img = flat(224, 224, 0, 0, 0);
  std::uint8_t* p = img.pixels.data() + (std::size_t{1} * 224 + 2) * 4;  // row 1, column 2
  p[0] = 255;
  p[1] = 128;
  p[2] = 64;
  p[3] = 0;  // alpha is not looked at
  const std::vector<float> t = preprocess::clip_input_tensor(img);
  ASSERT_EQ(t.size(), 150'528u);
  const std::size_t plane = 224 * 224, at = 224 + 2;
  // (byte / 255 - mean) / std, against the decimals of the trained model.
  EXPECT_NEAR(t[at], (1.0 - 0.48145466) / 0.26862954, 1e-5);
  EXPECT_NEAR(t[plane + at], (128.0 / 255 - 0.4578275) / 0.26130258, 1e-5);
  EXPECT_NEAR(t[2 * plane + at], (64.0 / 255 - 0.40821073) / 0.27577713, 1e-5);
  EXPECT_NEAR(t[0], -0.48145466 / 0.26862954, 1e-5);
  EXPECT_NEAR(t[plane], -0.4578275 / 0.26130258, 1e-5);
  EXPECT_NEAR(t[2 * plane + plane - 1], -0.40821073 / 0.27577713, 1e-5);

  // Every byte value in every channel: exactly the float expression per pixel.
  RgbaImage all = flat(224, 224, 0, 0, 0);
  for (std::size_t i = 0; i < 256; ++i)
    for (std::size_t c = 0; c < 3; ++c) all.pixels[i * 4 + c] = static_cast<std::uint8_t>(i + 85 * c);
  const std::vector<float> v = preprocess::clip_input_tensor(all);
  for (std::size_t i = 0; i < 256; ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      const float byte = static_cast<float>(all.pixels[i * 4 + c]);
      ASSERT_EQ(v[c * plane + i], (byte / 255.0f - preprocess::kMean[c]) / preprocess::kStd[c]) << i << " " << c;
    }
}

}  // namespace
}  // namespace vornelic::tags
