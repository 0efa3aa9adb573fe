/*
 * Tests how camera raw bytes become pictures through a bridge of three callbacks, and how a
 * preview is taken from an X3F container without that bridge. The decoder tests set up a
 * FakeBridge, build a link from it and give the decoder a pointer to that link, so both must
 * outlive the decoder. The call counter and differing picture sizes show which path ran. The X3F
 * tests build a container in memory around real JPEGs and know the chosen section by its width.
 */
#include "core/thumb_cache/raw_decoder.h"

#include <gtest/gtest.h>

#include "tests/support/image_fixtures.h"

namespace vornelic::thumb_cache {
namespace {

using testing::TempDir;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r) {
  // Filling with 255 leaves green, blue and alpha at full, so only red needs setting. The first
  // factor is widened so the byte count is not worked out in 32 bits.
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i] = r;
  return image;
}

// A bridge that develops to a fixed size (or fails) and embeds a given JPEG.
struct FakeBridge {
  bool develop_fails = false;
  // The dimensions callback reports these, while development returns 60 x 40. Both are 3:2, so a
  // source width of 6000 or 60 tells which path was taken.
  std::uint32_t dev_w = 6000, dev_h = 4000;
  std::string preview_jpeg;  // empty: no preview
  bool dimensions_fail = false;
  int developed_calls = 0;

  // The callbacks keep this pointer and read the fields when called: a test may change the bridge
  // after linking, but must not move or destroy it while the link is in use.
  RawBridgeLink link() {
    return RawBridgeLink{
        [this](Bytes) -> Result<RgbaImage, RawBridgeFailure> {
          ++developed_calls;
          if (develop_fails) return fail(RawBridgeFailure{true, "LibRaw: unsupported file format"});
          return solid(60, 40, 7);  // stands for dev_w x dev_h
        },
        [this](Bytes) -> Result<std::string, RawBridgeFailure> {
          if (preview_jpeg.empty()) return fail(RawBridgeFailure{true, "no embedded preview"});
          return preview_jpeg;
        },
        [this](Bytes) -> Result<std::pair<std::uint32_t, std::uint32_t>, RawBridgeFailure> {
          if (dimensions_fail) return fail(RawBridgeFailure{false, "RAW decoder component (ABI 2) cannot report the developed size"});
          return std::pair{dev_w, dev_h};
        },
    };
  }
};

TEST(RawDecoder, ThumbnailUsesThePreviewOnlyWhenLargeEnoughAndOfTheSameShape) {
  TempDir dir;
  struct Case {
    const char* what;
    int pw, ph;
    bool dimensions_fail;
    bool uses_preview;
  };
  // 1616 / 1080 is 1.496, close to 6000 / 4000 = 1.5, while 640 / 480 is 1.333. Without a
  // developed size there is no shape to compare with, so the file is developed.
  const Case cases[] = {
      {"1616x1080 for 3:2 (0.25 % off)", 1616, 1080, false, true},
      {"640x480 is 4:3", 640, 480, false, false},
      {"500x333 is below the edge", 500, 333, false, false},
      {"no developed size (ABI 2)", 1616, 1080, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBridge bridge;
    bridge.preview_jpeg = testing::gradient_jpeg(dir, "p.jpg", c.pw, c.ph, 80);
    bridge.dimensions_fail = c.dimensions_fail;
    const RawBridgeLink link = bridge.link();
    const RawDecoder decoder(&link);
    auto source = decoder.decode_for_thumbnail("raw bytes", 512);
    ASSERT_TRUE(source.has_value()) << source.error().display();
    if (c.uses_preview) {
      EXPECT_EQ(bridge.developed_calls, 0);
      EXPECT_EQ(source->source_width, 6000u);
      EXPECT_EQ(source->source_height, 4000u);
      // DCT-scaled: the shorter side at least 512.
      EXPECT_EQ(source->image.width, 808u);
      // Half of 1616 x 1080 is 808 x 540; a quarter would be 404 x 270, under the 512 asked for.
      EXPECT_EQ(source->image.height, 540u);
    } else {
      EXPECT_EQ(bridge.developed_calls, 1);
      EXPECT_EQ(source->image.width, 60u);
      EXPECT_EQ(source->source_width, 60u);
    }
  }
}

TEST(RawDecoder, FullDecodeFallsBackToThePreviewThenReportsTheDevelopmentError) {
  TempDir dir;
  FakeBridge bridge;
  bridge.develop_fails = true;
  bridge.preview_jpeg = testing::gradient_jpeg(dir, "p.jpg", 300, 200, 80);
  RawBridgeLink link = bridge.link();
  auto image = RawDecoder(&link).decode("raw bytes");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 300u);

  // The link still reads this bridge, so now both development and preview fail. The error reported
  // is the development's, not the preview's.
  bridge.preview_jpeg.clear();
  auto failed = RawDecoder(&link).decode("raw bytes");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "decode failed: LibRaw: unsupported file format");
}

TEST(RawDecoder, WithoutTheBridgeRawFilesAreUnavailable) {
  auto result = decode_still("II*\x00 raw", "IMG_1.NEF");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DecodeError::Kind::Unavailable);
  // Searching with rfind from position 0 can only match a prefix; the text after it is left open.
  EXPECT_EQ(result.error().display().rfind("decoder unavailable: RAW decoder component is missing: ", 0), 0u);
}

// X3F container: "FOVb", sections, a directory at the offset in the last 4 bytes.
struct X3fSection {
  std::string type;  // "IMAG", "IMA2", "PROP"
  std::uint32_t format;
  std::string data;
};

// Appends the low byte first: 0x01020304 is stored as 04 03 02 01.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A nonzero declared replaces the entry count in the directory, so a test can promise more entries
// than are there; 0 writes the real count.
std::string x3f(const std::vector<X3fSection>& sections, std::uint32_t declared = 0) {
  std::string file = "FOVb" + std::string(28, '\0');
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
  for (const auto& s : sections) {
    const auto offset = static_cast<std::uint32_t>(file.size());
    // A section starts with 28 bytes, the format at offset 12, and its recorded size includes
    // them. A first section with 100 data bytes has offset 32 and size 128, and the directory then
    // starts at 160.
    std::string sec = "SECi" + std::string(8, '\0');
    put32(sec, s.format);
    sec += std::string(12, '\0');
    sec += s.data;
    file += sec;
    placed.emplace_back(offset, static_cast<std::uint32_t>(sec.size()));
  }
  const auto dir = static_cast<std::uint32_t>(file.size());
  file += "SECd";
  put32(file, 0);
  put32(file, declared ? declared : static_cast<std::uint32_t>(sections.size()));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    put32(file, placed[i].first);
    put32(file, placed[i].second);
    file += sections[i].type;
  }
  put32(file, dir);
  return file;
}

TEST(X3fPreview, TakesTheLongestJpegSection) {
  TempDir dir;
  const auto small = testing::gradient_jpeg(dir, "s.jpg", 40, 30, 50);
  const auto large = testing::gradient_jpeg(dir, "l.jpg", 80, 60, 95);
  const auto same = testing::gradient_jpeg(dir, "m.jpg", 20, 10, 50);
  struct Case {
    std::vector<X3fSection> sections;
    std::uint32_t declared;
    std::uint32_t width;  // 0: "no extractable embedded preview in this x3f"
  };
  // Two different pictures of equal section length (bytes after the end marker are ignored).
  const std::size_t n = std::max(small.size(), same.size());
  const std::string small_n = small + std::string(n - small.size(), '\0');
  const std::string same_n = same + std::string(n - same.size(), '\0');
  const Case cases[] = {
      {{{"IMAG", 18, small}, {"IMA2", 18, large}}, 0, 80},
      {{{"IMA2", 18, large}, {"IMAG", 18, small}}, 0, 80},
      {{{"IMAG", 18, small_n}, {"IMAG", 18, same_n}}, 0, 40},  // equal lengths: the first listed
      {{{"IMAG", 18, same_n}, {"IMAG", 18, small_n}}, 0, 20},
      {{{"IMAG", 3, large}, {"IMAG", 18, small}}, 0, 40},    // format 3 is not JPEG
      {{{"PROP", 18, large}, {"IMAG", 18, small}}, 0, 40},   // not an image section
      {{{"IMAG", 3, large}}, 0, 0},
      {{{"IMAG", 18, small}}, 65, 0},                        // more than 64 entries
      {{{"IMAG", 18, small}}, 2, 0},                         // the last entry runs past the end
  };
  for (const auto& c : cases) {
    // With 2 declared and one real entry, the second would need 12 bytes where only the 4-byte
    // directory offset is left.
    auto image = raw::x3f_preview(x3f(c.sections, c.declared));
    if (c.width == 0) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error().display(), "decode failed: no extractable embedded preview in this x3f");
    } else {
      ASSERT_TRUE(image.has_value()) << image.error().display();
      EXPECT_EQ(image->width, c.width);
    }
  }
  // Through the registry, an X3F never needs the bridge.
  auto via_registry = decode_still(x3f({{"IMAG", 18, large}}), "DSC_1.X3F");
  ASSERT_TRUE(via_registry.has_value()) << via_registry.error().display();
  EXPECT_EQ(via_registry->width, 80u);
}

}  // namespace
}  // namespace vornelic::thumb_cache
