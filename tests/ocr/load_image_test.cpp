// The photo decode for recognition: every format held to the longer-side
// bound, turned upright, and read only beneath the library root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/ocr/load_image.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::ocr {
namespace {

TEST(OcrLoadImage, EveryFormatIsBoundedByItsLongerSide) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t orientation;
    std::uint32_t w, h;
  };
  const Case cases[] = {
      // A tall panorama: the longer side, not the shorter, is the bound.
      {"tall.png", testing::convert_to(dir, "tall.png", {"-size", "40x600", "xc:gray"}), 1, 4, 64},
      {"wide.webp", testing::convert_to(dir, "wide.webp", {"-size", "600x30", "xc:gray"}), 1, 64, 3},
      {"photo.jpg", testing::gradient_jpeg(dir, "photo.jpg", 640, 480), 1, 64, 48},
      // Upright after the bound: EXIF 6 swaps the sides.
      {"turned.jpg", testing::gradient_jpeg(dir, "turned.jpg", 640, 480), 6, 48, 64},
      {"small.png", testing::convert_to(dir, "small.png", {"-size", "20x10", "xc:gray"}), 1, 20, 10},
  };
  for (const Case& c : cases) {
    const auto image = decode_bounded(c.bytes, dir / c.name, c.orientation, 64);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, c.w) << c.name;
    EXPECT_EQ(image->height, c.h) << c.name;
  }
  // The default bound keeps a 12-MP photo whole.
  const auto photo = decode_bounded(testing::gradient_jpeg(dir, "12mp.jpg", 4000, 3000), dir / "12mp.jpg", 1);
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(photo->width, 4000u);
  const auto bytes = decode_bounded("not an image", dir / "x.bin", 1);
  ASSERT_FALSE(bytes.has_value());
}

TEST(OcrLoadImage, OnlyRegularFilesBeneathTheRoot) {
  testing::TempDir dir;
  const auto root = dir.path() / "lib";
  std::filesystem::create_directories(root);
  testing::convert_to(dir, "outside.png", {"-size", "8x8", "xc:gray"});
  std::filesystem::copy_file(dir.path() / "outside.png", root / "inside.png");
  std::filesystem::create_symlink(dir.path() / "outside.png", root / "link.png");
  ASSERT_TRUE(load_image(root, "inside.png", 1).has_value());
  for (const char* relative : {"link.png", "../outside.png", "missing.png"}) {
    const auto refused = load_image(root, relative, 1);
    ASSERT_FALSE(refused.has_value()) << relative;
    EXPECT_TRUE(refused.error().starts_with("reading " + root.string() + "/")) << refused.error();
  }
}

}  // namespace
}  // namespace vornelic::ocr
