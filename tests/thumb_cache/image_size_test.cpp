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
    // The same from the bytes in memory, as an import reads them.
    EXPECT_EQ(read_image_size(testing::read_text(dir / c.name), c.name), size);
  }
}

// The content decides, as it does for the decoders: a misnamed or unnamed image
// is measured, and its name matters only when its head shows no signature.
TEST(ImageSize, TheDecodersRecognitionPicksTheFormat) {
  TempDir dir;
  testing::make_sized_image(dir / "real.png", 10, 10);
  testing::make_sized_image(dir / "real.jpg", 12, 8);
  testing::make_sized_image(dir / "real.gif", 6, 4);
  const struct {
    const char* source;
    const char* name;
  } cases[] = {
      {"real.png", "noext"},     {"real.png", "photo.jpg"}, {"real.jpg", "scan.png"},
      {"real.jpg", "image.tif"}, {"real.gif", "anim.webp"}, {"real.png", "clip.mp4"},
  };
  for (const auto& c : cases) {
    std::filesystem::copy_file(dir / c.source, dir / c.name);
    EXPECT_EQ(read_image_size(dir / c.name), read_image_size(dir / c.source)) << c.name;
    EXPECT_TRUE(read_image_size(dir / c.name)) << c.name;
  }
}

TEST(ImageSize, UnreadableFilesGiveNothing) {
  TempDir dir;
  testing::make_sized_image(dir / "real.png", 10, 10);
  const std::string png = testing::read_text(dir / "real.png");
  testing::write_text(dir / "short.png", png.substr(0, 20));
  testing::write_text(dir / "fake.jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF");  // ends before any frame
  testing::write_text(dir / "text.gif", "not an image at all");
  testing::write_text(dir / "zero.heic", "");
  testing::write_text(dir / "empty", "");
  // The head of an MP4: a video, not an image, whatever it is called.
  const std::string mp4_head("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
  testing::write_text(dir / "clip.mp4", mp4_head);
  for (const char* name :
       {"missing.jpg", "short.png", "fake.jpg", "text.gif", "zero.heic", "empty", "clip.mp4"}) {
    EXPECT_FALSE(read_image_size(dir / name)) << name;
  }
}

}  // namespace
}  // namespace vornelic::thumb_cache
