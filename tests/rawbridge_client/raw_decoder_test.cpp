// RawDecoder over the bridge client: preview-first thumbnails, the preview as
// fallback for a failed development, Sigma X3F previews read by us, and the
// program without a bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/thumb_cache/raw_decoder.h"
#include "core/thumb_cache/rawbridge_client.h"
#include "tests/support/dng_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::thumb_cache {
namespace {

using rawbridge_client::Library;
using rawbridge_client::RawBridgeError;
using testing::TempDir;

// Changes the error type and leaves the value alone. The flag is true for an error of Kind::Bridge
// and false for the other kinds, and the display text goes along unchanged, so a message such as
// "stub: develop failed" can still be checked on the decoder's own error.
template <class T>
Result<T, RawBridgeFailure> linked(Result<T, RawBridgeError> result) {
  if (!result) {
    return fail(RawBridgeFailure{result.error().kind() == RawBridgeError::Kind::Bridge,
                                 result.error().display()});
  }
  // The move is explicit because the value is taken out of a Result with another error type;
  // returning *result would copy the whole image or preview.
  return std::move(*result);
}

// The same link the program uses, bound to one given library.
RawBridgeLink link_to(const std::filesystem::path& path) {
  // Loading must succeed even for a library with the wrong ABI version: the future_abi test passes
  // through here and expects its version error from decode, not from load.
  auto loaded = rawbridge_client::load({path});
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  // A function that returns a value can't use ASSERT, so after a failed load the test is marked as
  // failed and goes on with an empty Library.
  const Library lib = loaded.value_or(Library{});
  // Each function captures its own copy of lib, so the link stays usable after this function
  // returns.
  return RawBridgeLink{
      [lib](Bytes b) { return linked(rawbridge_client::decode(lib, b)); },
      [lib](Bytes b) { return linked(rawbridge_client::preview(lib, b)); },
      [lib](Bytes b) { return linked(rawbridge_client::dimensions(lib, b)); },
  };
}

// The variants share one file name, so the directory is what selects the stub.
std::filesystem::path stub(const char* variant) {
  return std::filesystem::path(VORNELIC_STUB_BRIDGE_DIR) / variant / "libvornelic_rawbridge.so";
}

// With the echo stub the "RAW file" is its own embedded preview, the
// developed size is 6000 x 4000 and development gives a 3 x 2 image.
TEST(RawDecoderThumbnail, PreviewOfTheRightShapeAndSizeStandsIn) {
  TempDir dir;
  const RawBridgeLink link = link_to(stub("echo"));
  const RawDecoder decoder(&link);
  struct Case {
    int preview_w, preview_h;
    uint32_t image_w, image_h, source_w, source_h;
  };
  // The source size tells the two paths apart: 6000 x 4000 comes from the bridge's dimensions
  // call, 3 x 2 from a developed image. For 1616 x 1080 the ratio is 1.496 against 1.5; half size
  // leaves a long edge of 808, still at least 512, while a quarter would leave 404. 640 x 480 is
  // large enough but has ratio 1.333. 500 x 333 has the right ratio, but 500 is below 512.
  const Case cases[] = {
      {1616, 1080, 808, 540, 6000, 4000},  // 0.25 % off 3:2, decoded at 1/2
      {640, 480, 3, 2, 3, 2},              // 4:3 for a 3:2 sensor: developed
      {500, 333, 3, 2, 3, 2},              // smaller than the thumbnail: developed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preview_w) + "x" + std::to_string(c.preview_h));
    const std::string jpeg = testing::gradient_jpeg(dir, "p.jpg", c.preview_w, c.preview_h);
    auto source = decoder.decode_for_thumbnail(jpeg, 512);
    ASSERT_TRUE(source.has_value()) << source.error().display();
    EXPECT_EQ(source->image.width, c.image_w);
    EXPECT_EQ(source->image.height, c.image_h);
    EXPECT_EQ(source->source_width, c.source_w);
    EXPECT_EQ(source->source_height, c.source_h);
  }
}

TEST(RawDecoderThumbnail, VersionTwoBridgeAlwaysDevelops) {
  TempDir dir;
  const RawBridgeLink link = link_to(stub("old_abi"));
  const RawDecoder decoder(&link);
  // The same 1616 x 1080 preview is accepted with the echo stub. Here the developed 3 x 2 image
  // must come back, since without a sensor size the preview's shape can't be compared.
  auto source = decoder.decode_for_thumbnail(testing::gradient_jpeg(dir, "p.jpg", 1616, 1080), 512);
  ASSERT_TRUE(source.has_value()) << source.error().display();
  EXPECT_EQ(source->image.width, 3u);
  EXPECT_EQ(source->source_width, 3u);
}

TEST(RawDecoderDecode, PreviewStandsInWhenDevelopmentFails) {
  TempDir dir;
  const RawBridgeLink link = link_to(stub("develop_fails"));
  const RawDecoder decoder(&link);
  // The stub echoes this JPEG as the preview. It is 4:3 and small, which would rule it out for a
  // thumbnail, but as a fallback for a failed development it is taken at its own size.
  auto image = decoder.decode(testing::gradient_jpeg(dir, "p.jpg", 64, 48));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);

  // Neither works: the development's error is the one reported.
  auto neither = decoder.decode("not an image");
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().display(), "decode failed: stub: develop failed");
}

TEST(RawDecoderDecode, UnusableBridgeMakesRawUnavailable) {
  const RawBridgeLink link = link_to(stub("future_abi"));
  const RawDecoder decoder(&link);
  auto image = decoder.decode("raw");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().display(),
            "decoder unavailable: RAW decoder component has ABI version 4, expected 3");
}

// The real bridge on DNG files whose preview has the sensor's shape or not.
TEST(RawDecoderRealBridge, ThumbnailFromPreviewOrDevelopment) {
  const RawBridgeLink link = link_to(VORNELIC_RAWBRIDGE_FILE);
  const RawDecoder decoder(&link);
  struct Case {
    testing::DngPreview preview;
    uint32_t image_w, image_h;
  };
  // The source size is 1200 x 800 in all three cases, so here the image size shows which path was
  // taken. The 600 x 400 preview keeps its full size because half of it, 300, would fall below
  // 512.
  const Case cases[] = {
      {{600, 400}, 600, 400},    // right shape, long edge >= 512: the preview
      {{640, 480}, 1200, 800},   // 4:3: developed
      {{300, 200}, 1200, 800},   // too small: developed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preview.width) + "x" + std::to_string(c.preview.height));
    const auto dng = testing::make_cfa_dng({.width = 1200, .height = 800, .preview = c.preview});
    auto source = decoder.decode_for_thumbnail(std::string(dng.begin(), dng.end()), 512);
    ASSERT_TRUE(source.has_value()) << source.error().display();
    EXPECT_EQ(source->image.width, c.image_w);
    EXPECT_EQ(source->image.height, c.image_h);
    EXPECT_EQ(source->source_width, 1200u);
    EXPECT_EQ(source->source_height, 800u);
  }
}

// An X3F container: "FOVb", sections, the directory, its offset at the end.
struct X3fSection {
  // Written to the directory without a length or padding, so it must have exactly four characters
  // or the entries after it shift.
  const char* type;  // "IMAG", "IMA2", "PROP" ...
  uint32_t format;   // 18: JPEG
  std::string data;
};

// Appends the value with its low byte first, whatever the host's byte order: 100028 (0x000186BC)
// becomes BC 86 01 00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Builds the file front to back and notes each section's offset and length for the directory. The
// file header takes 16 bytes and a section header 28, so a first section with 100000 bytes of data
// is listed as offset 16, length 100028, and the next one starts at 100044. extra_entries raises
// the stated entry count without writing the entries, which gives a directory that promises more
// than the file holds.
std::string make_x3f(const std::vector<X3fSection>& sections, uint32_t extra_entries = 0) {
  std::string file = "FOVb";
  file.append(12, '\0');
  std::vector<std::pair<uint32_t, uint32_t>> where;
  for (const auto& s : sections) {
    where.emplace_back(static_cast<uint32_t>(file.size()), static_cast<uint32_t>(28 + s.data.size()));
    file += "SECi";
    file.append(8, '\0');
    put32(file, s.format);
    file.append(12, '\0');
    file += s.data;
  }
  const auto directory = static_cast<uint32_t>(file.size());
  file += "SECd";
  file.append(4, '\0');
  put32(file, static_cast<uint32_t>(sections.size()) + extra_entries);
  for (size_t i = 0; i < sections.size(); ++i) {
    put32(file, where[i].first);
    put32(file, where[i].second);
    file += sections[i].type;
  }
  // A reader finds the directory through these last four bytes, so nothing may be appended after
  // them.
  put32(file, directory);
  return file;
}

// A JPEG of the given size padded after its end to `length` bytes.
std::string padded_jpeg(const TempDir& dir, int w, int h, size_t length) {
  std::string jpeg = testing::gradient_jpeg(dir, "x.jpg", w, h);
  EXPECT_LE(jpeg.size(), length);
  jpeg.resize(length, '\0');
  return jpeg;
}

TEST(RawDecoderX3f, TakesTheLargestJpegSection) {
  TempDir dir;
  // The width identifies the section that was chosen: 16 for the wide picture, 8 for the tall
  // ones.
  const std::string wide_100k = padded_jpeg(dir, 16, 8, 100000);
  const std::string tall_200k = padded_jpeg(dir, 8, 16, 200000);
  const std::string tall_100k = padded_jpeg(dir, 8, 16, 100000);
  struct Case {
    const char* name;
    std::vector<X3fSection> sections;
    uint32_t width;
  };
  // Size here means bytes in the section, not pixels. In the equal case IMA2 wins over IMAG by its
  // place in the directory, and in the last two cases the larger section loses because of its
  // format or its type.
  const Case cases[] = {
      {"larger second", {{"IMAG", 18, wide_100k}, {"IMA2", 18, tall_200k}}, 8},
      {"equal: first listed", {{"IMA2", 18, wide_100k}, {"IMAG", 18, tall_100k}}, 16},
      {"not JPEG ignored", {{"IMAG", 3, tall_200k}, {"IMAG", 18, wide_100k}}, 16},
      {"other types ignored", {{"PROP", 18, tall_200k}, {"IMAG", 18, wide_100k}}, 16},
  };
  // Decoding X3F never asks the bridge.
  const RawBridgeLink no_bridge{
      [](Bytes) -> Result<RgbaImage, RawBridgeFailure> {
        ADD_FAILURE() << "bridge asked";
        return fail(RawBridgeFailure{});
      },
      [](Bytes) -> Result<std::string, RawBridgeFailure> {
        ADD_FAILURE() << "bridge asked";
        return fail(RawBridgeFailure{});
      },
      [](Bytes) -> Result<std::pair<uint32_t, uint32_t>, RawBridgeFailure> {
        ADD_FAILURE() << "bridge asked";
        return fail(RawBridgeFailure{});
      },
  };
  const RawDecoder decoder(&no_bridge);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decoder.decode(make_x3f(c.sections));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->width, c.width);
    // Pictures of 8 or 16 pixels are far below the 512 asked for and are still used, and the
    // source size is the preview's own.
    auto source = decoder.decode_for_thumbnail(make_x3f(c.sections), 512);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->source_width, c.width);
  }
}

TEST(RawDecoderX3f, BrokenContainersHaveNoPreview) {
  TempDir dir;
  const std::string jpeg = padded_jpeg(dir, 16, 8, 1000);
  // Each of the 65 sections is a readable JPEG, so the number of entries alone makes this
  // container fail.
  std::vector<X3fSection> sixty_five(65, X3fSection{"IMAG", 18, jpeg});
  std::string no_directory = make_x3f({{"IMAG", 18, jpeg}});
  // Read low byte first, this offset is 0x00FFFFFF, or 16777215, in a file of 1072 bytes. The
  // length 4 is given because the text contains a zero byte and would otherwise end after three.
  no_directory.replace(no_directory.size() - 4, 4, std::string("\xFF\xFF\xFF\x00", 4));
  // In the second case the directory states two entries but holds one. After the first entry just
  // the four offset bytes remain, too few for another 12-byte entry, and the whole container is
  // refused although its first section is good.
  const std::pair<const char*, std::string> cases[] = {
      {"65 entries", make_x3f(sixty_five)},
      {"last entry past the end", make_x3f({{"IMAG", 18, jpeg}}, 1)},
      {"directory offset past the end", no_directory},
      {"only a signature", "FOVb"},
      {"no JPEG section", make_x3f({{"IMAG", 3, jpeg}})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto image = raw::x3f_preview(bytes);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display(), "decode failed: no extractable embedded preview in this x3f");
  }
}

// Without a bridge library RAW files are unavailable and X3F previews still
// decode; run in a fresh process, since the process loads the bridge once.
[[noreturn]] void program_without_bridge_child() {
  TempDir dir;
  // This has to come before the first use of the decoder, because a later change of the path would
  // not affect a bridge that is already loaded.
  setenv("VORNELIC_RAWBRIDGE_PATH", (dir / "absent.so").c_str(), 1);
  // Built without a link, so it uses the program's own way to the bridge, which the other tests
  // replace.
  const RawDecoder decoder;
  const auto dng = testing::make_cfa_dng({.width = 64, .height = 48});
  auto image = decoder.decode(std::string(dng.begin(), dng.end()));
  bool ok = !image && image.error().display().starts_with(
                          "decoder unavailable: RAW decoder component is missing: no loadable bridge at [");
  auto thumb = decoder.decode_for_thumbnail(std::string(dng.begin(), dng.end()), 512);
  ok = ok && !thumb && thumb.error().kind() == DecodeError::Kind::Unavailable;
  auto x3f = decoder.decode(make_x3f({{"IMAG", 18, padded_jpeg(dir, 16, 8, 2000)}}));
  ok = ok && x3f && x3f->width == 16;
  // The exit code is the child's only report to the parent test; _Exit ends the process at once,
  // without running static destructors or exit handlers.
  std::_Exit(ok ? 0 : 1);
}

TEST(RawDecoderProcess, WorksWithoutTheBridgeLibrary) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit a
  // bridge that earlier tests in the process may have loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(program_without_bridge_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornelic::thumb_cache
