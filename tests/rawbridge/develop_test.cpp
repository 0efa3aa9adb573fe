// Development, size reading and preview extraction on DNG files made here.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>

#include "tests/rawbridge/bridge_under_test.h"
#include "tests/support/dng_writer.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

Rgba pixel_at(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const size_t i = (size_t{y} * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

bool is_red(Rgba p) { return p.r > 200 && p.g < 140 && p.b < 140; }

struct DevelopCase {
  const char* name;
  DngParams params;
};

const DevelopCase kDevelopCases[] = {
    {"sensor only", {.width = 64, .height = 48}},
    {"rotated by the camera flag", {.width = 64, .height = 48, .orientation = 6}},
    {"mirrored and rotated", {.width = 96, .height = 64, .orientation = 5}},
    {"jpeg preview in IFD0", {.width = 120, .height = 80, .preview = DngPreview{60, 40}}},
    {"rgb preview in IFD0",
     {.width = 120, .height = 80, .preview = DngPreview{60, 40, DngPreviewKind::Rgb8}}},
};

// The developed image keeps the sensor's orientation (callers apply EXIF
// orientation once, later), and its size is exactly what the size reading
// reports.
TEST(RawbridgeDevelop, DevelopsUnrotatedAtTheReportedSize) {
  for (const auto& c : kDevelopCases) {
    SCOPED_TRACE(c.name);
    const auto dng = make_cfa_dng(c.params);
    const DecodeOutcome decoded = bridge_decode(dng);
    ASSERT_EQ(decoded.code, 0) << decoded.message;
    EXPECT_EQ(decoded.width, c.params.width);
    EXPECT_EQ(decoded.height, c.params.height);
    ASSERT_EQ(decoded.rgba.size(), size_t{decoded.width} * decoded.height * 4);

    const SizeOutcome size = bridge_dimensions(dng);
    ASSERT_EQ(size.code, 0) << size.message;
    EXPECT_EQ(size.width, decoded.width);
    EXPECT_EQ(size.height, decoded.height);

    const uint32_t w = decoded.width, h = decoded.height;
    EXPECT_TRUE(is_red(pixel_at(decoded.rgba, w, w / 4, h / 4)));
    EXPECT_FALSE(is_red(pixel_at(decoded.rgba, w, w * 3 / 4, h / 4)));
    EXPECT_FALSE(is_red(pixel_at(decoded.rgba, w, w / 4, h * 3 / 4)));
    for (size_t i = 3; i < decoded.rgba.size(); i += 4) ASSERT_EQ(decoded.rgba[i], 255);
  }
}

// The sensor saw grey as (0.5, 1, 0.7); developed with the camera's recorded
// balance the scene's colours come back, with any other balance they turn
// green.
TEST(RawbridgeDevelop, UsesTheCameraWhiteBalance) {
  const auto dng = make_cfa_dng({.width = 64, .height = 48, .neutral = {0.5f, 1.0f, 0.7f}});
  const DecodeOutcome decoded = bridge_decode(dng);
  ASSERT_EQ(decoded.code, 0) << decoded.message;
  // Scene at (0.9w, 0.9h): r = g ~ 184 of 255 before rendering, b = 110.
  const Rgba p = pixel_at(decoded.rgba, 64, 57, 43);
  EXPECT_NEAR(int{p.r}, int{p.g}, 12);
  EXPECT_GT(int{p.r}, int{p.b});
}

struct JpegInfo {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

JpegInfo read_jpeg(const std::vector<uint8_t>& jpeg) {
  JpegInfo info;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &info.width, &info.height, &subsamp,
                          &colorspace) == 0) {
    info.rgb.resize(size_t(info.width) * info.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), info.rgb.data(), info.width, 0, info.height,
                      TJPF_RGB, 0) != 0) {
      info.rgb.clear();
    }
  }
  tjDestroy(tj);
  return info;
}

TEST(RawbridgePreview, ReturnsTheEmbeddedPreviewAsJpeg) {
  const auto dng = make_cfa_dng({.width = 120, .height = 80, .preview = DngPreview{60, 40}});
  const BytesOutcome preview = bridge_preview(dng);
  ASSERT_EQ(preview.code, 0) << preview.message;
  ASSERT_GE(preview.bytes.size(), 3u);
  EXPECT_EQ(preview.bytes[0], 0xFF);
  EXPECT_EQ(preview.bytes[1], 0xD8);
  EXPECT_EQ(preview.bytes[2], 0xFF);
  const JpegInfo jpeg = read_jpeg(preview.bytes);
  EXPECT_EQ(jpeg.width, 60);
  EXPECT_EQ(jpeg.height, 40);
  ASSERT_FALSE(jpeg.rgb.empty());
  // The preview shows the same scene: red square in the upper-left quarter.
  const size_t at = (size_t{10} * 60 + 15) * 3;
  EXPECT_GT(jpeg.rgb[at], 180);
  EXPECT_LT(jpeg.rgb[at + 1], 90);
}

// LibRaw's reader for uncompressed previews overruns its buffer on broken
// files, so such previews are refused; the file still develops.
TEST(RawbridgePreview, UncompressedPreviewIsRefusedButTheFileDevelops) {
  const auto dng = make_cfa_dng(
      {.width = 120, .height = 80, .preview = DngPreview{60, 40, DngPreviewKind::Rgb8}});
  const BytesOutcome preview = bridge_preview(dng);
  EXPECT_EQ(preview.code, -1);
  EXPECT_EQ(preview.message, "preview extraction failed: only JPEG previews are read");
  EXPECT_EQ(bridge_decode(dng).code, 0);
}

TEST(RawbridgePreview, FileWithoutPreviewSaysSoWhileDecodeWorks) {
  const auto dng = make_cfa_dng({.width = 64, .height = 48});
  const BytesOutcome preview = bridge_preview(dng);
  EXPECT_EQ(preview.code, -1);
  EXPECT_EQ(preview.message, "no embedded preview in this RAW");
  EXPECT_EQ(bridge_decode(dng).code, 0);
}

// raw-identify (LibRaw's own tool) reads our fixtures as the camera files
// they pretend to be; if it did not, the tests above would test nothing real.
TEST(RawbridgeFixtures, RawIdentifySeesACfaDng) {
  TempDir dir;
  write_cfa_dng(dir / "a.dng", {.width = 120, .height = 80, .preview = DngPreview{60, 40}});
  const std::string out = run_capture({"raw-identify", "-v", (dir / "a.dng").string()});
  EXPECT_NE(out.find("Filter pattern: RGGB"), std::string::npos) << out;
  EXPECT_NE(out.find("Thumb size:    60 x 40"), std::string::npos) << out;
  EXPECT_NE(out.find("Image size:   120 x 80"), std::string::npos) << out;
}

}  // namespace
}  // namespace vornelic::testing
