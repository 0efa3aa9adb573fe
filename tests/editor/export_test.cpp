/*
 * Exports small pictures to a temporary folder and checks the files that come out, down to their
 * JPEG segments and PNG chunks. export_image takes an edit stack, a source, a destination, options
 * and an optional subject mask, and the tests read its result back from disk through the helpers
 * at the top. Failures are checked from two sides: the error text tells which step failed, and the
 * listing of the output folder shows that nothing was left or overwritten. The fixture makes the
 * folders anew for each test, so no test depends on another.
 */
#include "core/editor/export.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/editor/encode.h"
#include "core/editor/render.h"
#include "core/thumb_cache/codecs.h"
#include "core/util/atomic_file.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::editor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A failed decode is recorded without stopping, as a fatal gtest assertion cannot be used in a
// function that returns a value. The caller then gets an empty image and its size checks fail too.
util::RgbaImage decode_file(const fs::path& path) {
  auto image = thumb_cache::decode_image(testing::read_text(path));
  EXPECT_TRUE(image) << path;
  return image ? std::move(*image) : util::RgbaImage{};
}

// Sorted because a directory is listed in no fixed order. Temporaries are listed like other files,
// so a comparison with the expected names also finds leftovers.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The JPEG's marker segments before the scan: (marker, payload).
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& b) {
  std::vector<std::pair<int, std::string>> out;
  // Skips the two-byte start marker, which has no length field.
  std::size_t i = 2;
  while (i + 4 <= b.size() && static_cast<unsigned char>(b[i]) == 0xFF) {
    const int marker = static_cast<unsigned char>(b[i + 1]);
    // The length is big-endian and counts its own two bytes but not the marker. A length of 16
    // means 14 bytes of payload, and the next marker 18 bytes on.
    const std::size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    out.emplace_back(marker, b.substr(i + 4, len - 2));
    // Compressed data follows the scan header and has no segment structure, so the walk ends here.
    // The scan header itself is still in the result.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

std::vector<std::string> png_chunks(const std::string& b) {
  std::vector<std::string> out;
  // Starts after the eight-byte PNG signature.
  for (std::size_t i = 8; i + 8 <= b.size();) {
    const std::size_t len = (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
                            (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    out.push_back(b.substr(i + 4, 4));
    // The length counts the data alone; the other 12 bytes are length, type and checksum. An IHDR
    // with 13 bytes of data thus takes 25.
    i += 12 + len;
  }
  return out;
}

// Members are initialised in the order of their declaration, so dir has to stay above out_dir,
// which is built from it.
struct ExportFixture : ::testing::Test {
  TempDir dir;
  fs::path out_dir = dir / "out";
  void SetUp() override { fs::create_directories(out_dir); }
  ExportSource source(const std::string& name) const { return {dir.path(), name}; }
};

TEST_F(ExportFixture, JpegIsBaselineFullChromaWithAJfifHeaderOnly) {
  testing::reference_png(dir);  // 64 x 48
  // With an EXIF block in the source: the export keeps none of it.
  testing::convert_to(dir, "src.jpg", {(dir / "base.png").string(), "-set", "comment", "hello"});
  ASSERT_TRUE(export_image({}, source("src.jpg"), out_dir / "a.jpg", {.orientation = 6}, nullptr));
  const std::string bytes = testing::read_text(out_dir / "a.jpg");
  auto segments = jpeg_segments(bytes);
  std::vector<int> markers;
  for (const auto& [m, payload] : segments) markers.push_back(m);
  EXPECT_EQ(markers.front(), 0xE0);
  // The length is given because the name ends in a zero byte, at which a plain literal would stop.
  EXPECT_EQ(segments.front().second.substr(0, 5), std::string("JFIF\0", 5));
  // Bytes 0 to 4 hold the name and 5 to 6 the version, so the density fields start at 7.
  EXPECT_EQ(segments.front().second.substr(7, 5), std::string("\x00\x00\x01\x00\x01", 5));  // no unit, 1 x 1
  for (int m : markers) {
    EXPECT_NE(m, 0xE1) << "EXIF";
    EXPECT_NE(m, 0xE2) << "ICC";
    EXPECT_NE(m, 0xFE) << "comment";
  }
  // 0xC0 marks a baseline frame; a progressive one would have 0xC2 and not be found.
  auto sof = std::find_if(segments.begin(), segments.end(), [](const auto& s) { return s.first == 0xC0; });
  ASSERT_NE(sof, segments.end()) << "a baseline frame";
  const std::string& f = sof->second;
  EXPECT_EQ(static_cast<unsigned char>(f[5]), 3);  // components
  // Each component takes three bytes from offset 6: id, sampling, table. 0x11 is one by one, so
  // with all three alike the colour is not subsampled.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<unsigned char>(f[7 + c * 3]), 0x11) << "sampling of " << c;
  // Orientation 6 turns the 64 x 48 photo into 48 x 64.
  const util::RgbaImage back = decode_file(out_dir / "a.jpg");
  EXPECT_EQ(back.width, 48u);
  EXPECT_EQ(back.height, 64u);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"a.jpg"});
}

TEST_F(ExportFixture, QualityAndFormatChoices) {
  // 0 stands for the default of 90, and 150 is brought down to 100.
  EXPECT_EQ(jpeg_quality(0), 90);
  EXPECT_EQ(jpeg_quality(150), 100);
  EXPECT_EQ(jpeg_quality(92), 92);
  EXPECT_EQ(format_for("x/a.PNG"), ExportFormat::Png);
  EXPECT_EQ(format_for("x/a.png"), ExportFormat::Png);
  EXPECT_EQ(format_for("x/a.jpeg"), ExportFormat::Jpeg);
  // Without a dot, "png" is the file's name and not its extension, so JPEG is chosen.
  EXPECT_EQ(format_for("x/png"), ExportFormat::Jpeg);
}

TEST_F(ExportFixture, PngKeepsTheAlphaOfABackgroundRemovalAndJpegTheColours) {
  testing::convert_to(dir, "src.png", {"-size", "8x4", "xc:rgb(200,100,50)"});
  // Two mask pixels are stretched over eight columns. The checks below use columns 0 and 7, at the
  // outer edges, away from where the halves meet.
  const SubjectMask left_half{2, 1, {255, 0}};
  const EditStack stack{{BackgroundRemoval{}}};
  ASSERT_TRUE(export_image(stack, source("src.png"), out_dir / "cut.png", {.format = ExportFormat::Png}, &left_half));
  const std::string png = testing::read_text(out_dir / "cut.png");
  // An exact list, so an added text or colour chunk would fail the test.
  EXPECT_EQ(png_chunks(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const util::RgbaImage cut = decode_file(out_dir / "cut.png");
  ASSERT_EQ(cut.width, 8u);
  EXPECT_EQ(cut.pixel(0, 0)[3], 255);
  EXPECT_EQ(cut.pixel(7, 0)[3], 0);
  EXPECT_EQ(cut.pixel(7, 0)[0], 200);  // the colour stays under alpha 0
  ASSERT_TRUE(export_image(stack, source("src.png"), out_dir / "cut.jpg", {}, &left_half));
  const util::RgbaImage flat = decode_file(out_dir / "cut.jpg");
  EXPECT_EQ(flat.pixel(7, 0)[3], 255);
  // JPEG is lossy, so the colour may be off by a little.
  EXPECT_NEAR(flat.pixel(7, 0)[0], 200, 3);
}

TEST_F(ExportFixture, FailuresNameTheirStepAndLeaveNoFile) {
  // Starts with genuine JPEG marker bytes, so the content looks like a JPEG until it is decoded.
  testing::write_text(dir / "broken.jpg", "\xFF\xD8\xFF\xE0 not a jpeg at all");
  {
    // JPEG stores its sides in 16 bits, at most 65,535, while PNG can hold 70,000. One row keeps
    // the image at 280,000 bytes.
    auto wide = encode::png(util::RgbaImage{70000, 1, std::vector<std::uint8_t>(70000 * 4, 128)});
    ASSERT_TRUE(wide);
    testing::write_text(dir / "wide.png", *wide);
  }
  testing::reference_png(dir);
  // An existing file under the destination's name survives every failure.
  testing::write_text(out_dir / "keep.jpg", "old");
  struct Case {
    const char* name;
    EditStack stack;
    std::string src;
    ExportFormat format;
    std::string prefix;
  };
  const Case cases[] = {
      {"missing source", {}, "nothing.jpg", ExportFormat::Jpeg, "io error during export: "},
      {"undecodable source", {}, "broken.jpg", ExportFormat::Jpeg, "decode failed for source: "},
      {"mask without a mask", {{MaskedAdjust{.adjust = {.exposure = 1}}}}, "base.png", ExportFormat::Jpeg,
       "render failed during export: the subject mask for this edit is unavailable \u2014 run Select Subject on the "
       "photo again"},
      {"crop after a mask", {{CropRotate{0, 0, 8, 8, 0}, BackgroundRemoval{}}}, "base.png", ExportFormat::Jpeg,
       "render failed during export: mask-based ops must precede crop/rotate in the edit stack"},
      {"too wide for JPEG", {}, "wide.png", ExportFormat::Jpeg, "encode failed for destination: "},
      {"HEIC", {}, "base.png", ExportFormat::Heic,
       "export format not supported in this build: HEIC export needs the libheif build (D-009 / D-V15)"},
  };
  for (const auto& c : cases) {
    auto r = export_image(c.stack, source(c.src), out_dir / "keep.jpg", {.format = c.format}, nullptr);
    ASSERT_FALSE(r) << c.name;
    // The start of the message is enough to tell the step; what follows may depend on the system
    // or the decoder.
    EXPECT_EQ(r.error().display().substr(0, c.prefix.size()), c.prefix) << c.name << ": " << r.error().display();
    EXPECT_EQ(entries(out_dir), std::vector<std::string>{"keep.jpg"}) << c.name;
    // The name alone would not show that the old file had been replaced or emptied.
    EXPECT_EQ(testing::read_text(out_dir / "keep.jpg"), "old") << c.name;
  }
  // The same wide image exports as PNG.
  ASSERT_TRUE(export_image({}, source("wide.png"), out_dir / "wide.png", {.format = ExportFormat::Png}, nullptr));
  EXPECT_EQ(decode_file(out_dir / "wide.png").width, 70000u);
}

// A write that fails half way (a full disk, say) leaves neither a partial file
// under the destination's name nor the temporary.
TEST_F(ExportFixture, AFailedWriteLeavesNothingBehind) {
  testing::reference_png(dir);
  // Fails the write step with "no space left" and lets the other steps go ahead, so decoding and
  // rendering have already succeeded when the error comes.
  util::atomic_file::ScopedStepHook hook([](util::atomic_file::Step step, int, const std::string&) -> std::optional<IoError> {
    if (step == util::atomic_file::Step::write) return IoError::from_errno(ENOSPC);
    return std::nullopt;
  });
  auto r = export_image({}, source("base.png"), out_dir / "a.jpg", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Io);
  EXPECT_TRUE(entries(out_dir).empty());
}

TEST_F(ExportFixture, TheExportedPixelsAreTheRenderedOnes) {
  testing::reference_png(dir);
  const EditStack stack{{Adjust{.exposure = 0.5f, .saturation = 0.3f}, CropRotate{2, 3, 50, 40, 7.0f}}};
  ASSERT_TRUE(export_image(stack, source("base.png"), out_dir / "e.png", {.format = ExportFormat::Png}, nullptr));
  auto decoded = thumb_cache::decode_image(testing::read_text(dir / "base.png"));
  ASSERT_TRUE(decoded);
  auto rendered = render_stack(stack, *decoded, nullptr);
  ASSERT_TRUE(rendered);
  // PNG is lossless, so the exported pixels must match a direct render of the same decoded source
  // exactly, without a tolerance.
  EXPECT_EQ(decode_file(out_dir / "e.png").pixels, rendered->pixels);
}

}  // namespace
}  // namespace vornelic::editor
