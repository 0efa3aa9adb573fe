// Decoding for the analysis: DCT-scaled JPEGs with their scale, EXIF
// orientation, and the awkward files a library holds.
#include <gtest/gtest.h>

#include "core/faces/analysis.h"
#include "tests/support/exif_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::faces {
namespace {

using testing::convert_to;

// ImageMagick's policy refuses sides this long: a grey PNG written by hand.
std::string wide_png(const testing::TempDir& dir) {
  const auto path = dir / "wide.png";
  testing::run_capture({"/usr/bin/python3", "-c",
                        "import struct, sys, zlib\n"
                        "w, h = 30000, 200\n"
                        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                        "raw = b''.join(b'\\0' + bytes([128]) * w for _ in range(h))\n"
                        "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))\n"
                        "png += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')\n"
                        "open(sys.argv[1], 'wb').write(png)\n",
                        path.string()});
  return testing::read_text(path);
}

TEST(DecodeImageBytes, JpegScaledTowardsTheTarget) {
  testing::TempDir dir;
  const auto jpeg = testing::gradient_jpeg(dir, "big.jpg", 1024, 768);
  const auto half = decode_image_bytes(jpeg, dir / "big.jpg", 256);
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->image.width, 512u);
  EXPECT_EQ(half->image.height, 384u);
  EXPECT_EQ(half->scale, 2.0f);
  // A shorter side below the target: full size.
  const auto full = decode_image_bytes(jpeg, dir / "big.jpg", 2048);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image.width, 1024u);
  EXPECT_EQ(full->scale, 1.0f);
}

TEST(DecodeImageBytes, UprightByTheFilesOrientation) {
  testing::TempDir dir;
  testing::ExifBlock exif;
  exif.ifd0.push_back(testing::ExifEntry::short_(0x0112, 6));  // rotate 90 clockwise
  const auto jpeg = testing::jpeg_with_exif(testing::gradient_jpeg(dir, "plain.jpg", 60, 40), exif);
  const auto photo = decode_image_bytes(jpeg, dir / "turned.jpg", 2048);
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ(photo->image.width, 40u);
  EXPECT_EQ(photo->image.height, 60u);
}

TEST(DecodeImageBytes, AwkwardFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;  // 0: refused
  } cases[] = {
      {"not an image", "this is no photo at all", 0, 0},
      {"truncated jpeg", testing::gradient_jpeg(dir, "t.jpg", 64, 64).substr(0, 200), 0, 0},
      {"1x1.png", convert_to(dir, "1x1.png", {"-size", "1x1", "xc:blue"}), 1, 1},
      {"30000x200.png", wide_png(dir), 30000, 200},
      {"cmyk.jpg", convert_to(dir, "cmyk.jpg", {"-size", "64x48", "xc:orange", "-colorspace", "CMYK"}), 64, 48},
      {"16bit.png", convert_to(dir, "PNG48:deep.png", {"-size", "32x16", "gradient:red-blue", "-depth", "16"}), 32, 16},
      {"alpha.png", convert_to(dir, "PNG32:alpha.png", {"-size", "20x10", "xc:#ff000080"}), 20, 10},
  };
  for (const auto& c : cases) {
    const auto photo = decode_image_bytes(c.bytes, dir / c.name, 2048);
    if (c.width == 0) {
      EXPECT_FALSE(photo) << c.name;
      continue;
    }
    ASSERT_TRUE(photo) << c.name << ": " << photo.error();
    EXPECT_EQ(photo->image.width, c.width) << c.name;
    EXPECT_EQ(photo->image.height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace vornelic::faces
