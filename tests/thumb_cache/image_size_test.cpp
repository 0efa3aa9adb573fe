#include "core/thumb_cache/image_size.h"

#include <gtest/gtest.h>

#include "tests/support/sized_images.h"
#include "tests/support/temp_dir.h"

namespace vornelic::thumb_cache {
namespace {

using testing::TempDir;

TEST(ImageSize, ReadsEveryFormatFromItsHeader) {
  struct Case {
    const char* name;
    int w, h;
    const char* variant;
  };
  const Case cases[] = {
      {"a.jpg", 4000, 3000, ""},   {"b.JPEG", 31, 17, ""},      {"c.png", 301, 7, ""},
      {"d.gif", 65, 33, ""},       {"e.bmp", 19, 23, ""},       {"f.bmp", 19, 23, "bmp3"},
      {"g.tif", 70, 20, ""},       {"h.tiff", 70, 20, "msb"},   {"i.webp", 99, 41, "lossy"},
      {"j.webp", 99, 41, "lossless"}, {"k.webp", 99, 41, "alpha"}, {"l.heic", 64, 48, ""},
      {"m.avif", 64, 48, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::make_sized_image(dir / c.name, c.w, c.h, c.variant);
    auto size = read_image_size(dir / c.name);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (PixelSize{static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h)}));
  }
}

TEST(ImageSize, UnreadableFilesGiveNothing) {
  TempDir dir;
  testing::make_sized_image(dir / "real.png", 10, 10);
  std::filesystem::copy_file(dir / "real.png", dir / "noext");
  std::filesystem::copy_file(dir / "real.png", dir / "clip.mp4");
  const std::string png = testing::read_text(dir / "real.png");
  testing::write_text(dir / "short.png", png.substr(0, 20));
  testing::write_text(dir / "fake.jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF");  // ends before any frame
  testing::write_text(dir / "text.gif", "not an image at all");
  testing::write_text(dir / "zero.heic", "");
  for (const char* name : {"missing.jpg", "noext", "clip.mp4", "short.png", "fake.jpg", "text.gif", "zero.heic"}) {
    EXPECT_FALSE(read_image_size(dir / name)) << name;
  }
}

}  // namespace
}  // namespace vornelic::thumb_cache
