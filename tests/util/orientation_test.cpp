// The orientation rule against ImageMagick's -auto-orient on the same pixels:
// a TIFF carrying each orientation tag, turned upright by ImageMagick, equals
// our orient_pixels of the stored image.
#include <gtest/gtest.h>

#include "core/thumb_cache/png_codec.h"
#include "core/util/orientation.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::util {
namespace {

RgbaImage decode(const std::string& png) {
  auto image = thumb_cache::decode_png(png);
  EXPECT_TRUE(image.has_value());
  return image ? *image : RgbaImage{};
}

TEST(OrientPixels, AllEightEqualImageMagicksAutoOrient) {
  testing::TempDir dir;
  const RgbaImage stored = decode(testing::reference_png(dir));
  const char* kNames[] = {"TopLeft", "TopRight", "BottomRight", "BottomLeft",
                          "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
  for (std::uint32_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(kNames[o - 1]);
    const std::string tif = "o" + std::to_string(o) + ".tif";
    testing::convert_to(dir, tif, {(dir / "base.png").string(), "-orient", kNames[o - 1]});
    const RgbaImage upright = decode(testing::convert_to(
        dir, "PNG32:u" + std::to_string(o) + ".png", {(dir / tif).string(), "-auto-orient"}));
    const RgbaImage ours = orient_pixels(stored, o);
    EXPECT_EQ(ours.width, upright.width);
    EXPECT_EQ(ours.height, upright.height);
    EXPECT_TRUE(ours.pixels == upright.pixels);
    EXPECT_EQ(orientation_swaps_axes(o), ours.width != stored.width);
  }
}

TEST(OrientPixels, RotationMovesTheLeftColumnToTheTopRow) {
  // 3 x 2, every pixel its own value.
  RgbaImage image{3, 2, {}};
  for (std::uint8_t i = 0; i < 6; ++i) image.pixels.insert(image.pixels.end(), {i, i, i, 255});
  const auto row = [](const RgbaImage& img, std::uint32_t y) {
    std::vector<int> out;
    for (std::uint32_t x = 0; x < img.width; ++x) out.push_back(img.pixel(x, y)[0]);
    return out;
  };
  // Stored rows: 0 1 2 / 3 4 5. Rotated clockwise the left column (0, 3) reads bottom to top.
  EXPECT_EQ(row(orient_pixels(image, 6), 0), (std::vector<int>{3, 0}));
  EXPECT_EQ(row(orient_pixels(image, 5), 0), (std::vector<int>{0, 3}));
  EXPECT_EQ(row(orient_pixels(image, 7), 0), (std::vector<int>{5, 2}));
  EXPECT_EQ(row(orient_pixels(image, 8), 0), (std::vector<int>{2, 5}));
  for (std::uint32_t untouched : {0u, 1u, 9u, 1000u}) {
    const RgbaImage same = orient_pixels(image, untouched);
    EXPECT_EQ(same.width, 3u);
    EXPECT_TRUE(same.pixels == image.pixels);
  }
}

}  // namespace
}  // namespace vornelic::util
