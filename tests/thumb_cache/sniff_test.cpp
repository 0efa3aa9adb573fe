#include "core/thumb_cache/sniff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/thumb_cache/still_decoder.h"

namespace vornelic::thumb_cache {
namespace {

TEST(HasExtension, TakesTheLastComponentsTextAfterItsLastDot) {
  struct Case {
    const char* path;
    const char* ext;
    bool expected;
  };
  const Case cases[] = {
      {"archive.tar.gz", "gz", true},  {"archive.tar.gz", "tar", false}, {"/a/b/IMG_1.JPG", "jpg", true},
      {"/a/b/.jpg", "jpg", false},     {"..", "", false},                {"/a/dir.png/file", "png", false},
      {"photo.", "", true},            {"photo", "", false},             {"/x/photo.Jpeg", "jpeg", true},
      {"/x/photo.jpeg.bak", "jpeg", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_extension(c.path, {c.ext}), c.expected) << c.path << " / " << c.ext;
}

std::string bmp_head() {
  std::string h("BM", 2);
  h += std::string("\x46\x00\x00\x00", 4);  // file size
  h += std::string(4, '\0');                // reserved
  h += std::string("\x36\x00\x00\x00", 4);  // pixel data at 54
  h += std::string("\x28\x00\x00\x00", 4);  // BITMAPINFOHEADER
  h += std::string(36, '\0');
  return h;
}

// The recognition table, in registry order, with the cases that matter at the
// borders between decoders.
TEST(Registry, ClassifiesByHeadThenExtensionInOrder) {
  struct Case {
    std::string head;
    const char* path;
    std::optional<SourceKind> expected;
    const char* decoder;  // name of the decoder that takes it, "" for none
  };
  const std::string tiff_ii("II*\x00\x08\x00\x00\x00", 8);
  const std::string avif_ftyp("\x00\x00\x00\x1C" "ftypavif" "\x00\x00\x00\x00", 16);
  const std::string mif1_ftyp("\x00\x00\x00\x1C" "ftypmif1" "\x00\x00\x00\x00", 16);
  const std::string heic_ftyp("\x00\x00\x00\x18" "ftypheic" "\x00\x00\x00\x00", 16);
  const std::string jxl_box("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12);
  const std::string ico("\x00\x00\x01\x00\x01\x00", 6);
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0", "a.bin", SourceKind::JpegPng, "JpegPngDecoder"},
      {"\x89PNG\r\n\x1A\n", "a", SourceKind::JpegPng, "JpegPngDecoder"},
      {bmp_head(), "noext", SourceKind::Bmp, "JpegPngDecoder"},
      {"GIF89a", "x", SourceKind::Gif, "JpegPngDecoder"},
      {ico, "x", SourceKind::Ico, "JpegPngDecoder"},
      {tiff_ii, "scan.tif", SourceKind::Tiff, "JpegPngDecoder"},
      {tiff_ii, "scan", SourceKind::Tiff, "JpegPngDecoder"},
      // TIFF bytes with a camera RAW extension go to the RAW decoder.
      {tiff_ii, "IMG_1.NEF", SourceKind::Raw, "RawDecoder"},
      {tiff_ii, "IMG_1.dng", SourceKind::Raw, "RawDecoder"},
      // A JPEG named .webp is still a JPEG; random bytes named .webp are WebP by name.
      {"\xFF\xD8\xFF\xDB", "photo.webp", SourceKind::JpegPng, "JpegPngDecoder"},
      {"\x13\x37\x42\x42", "photo.webp", SourceKind::WebP, "ModernDecoder"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "x", SourceKind::WebP, "ModernDecoder"},
      {avif_ftyp, "x", SourceKind::Avif, "ModernDecoder"},
      {jxl_box, "x", SourceKind::JpegXl, "ModernDecoder"},
      {"\xFF\x0A\x00", "x", SourceKind::JpegXl, "ModernDecoder"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "x", SourceKind::Svg, "SvgDecoder"},
      {"\xEF\xBB\xBF \n<svg>", "x", SourceKind::Svg, "SvgDecoder"},
      {"<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<svg width=\"1\">", "x", SourceKind::Svg, "SvgDecoder"},
      {"<?xml version=\"1.0\"?><!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\"", "x", SourceKind::Svg,
       "SvgDecoder"},
      {"<?xml version=\"1.0\"?><svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\">", "x", SourceKind::Svg,
       "SvgDecoder"},
      // XML that is not SVG (GPX tracks, settings) is not media at all...
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\">", "track.gpx", std::nullopt, ""},
      {"<?xml version=\"1.0\"?>\n<svgfont/>", "x.xml", std::nullopt, ""},
      // ...unless its name says SVG.
      {"<?xml version=\"1.0\"?>\n<gpx/>", "odd.svg", SourceKind::Svg, "SvgDecoder"},
      // "BM" without a BMP header is text, not a bitmap.
      {"BMW service notes, 2019: oil changed at 60000 km", "notes.txt", std::nullopt, ""},
      {"BM", "short.bmp", SourceKind::Bmp, "JpegPngDecoder"},
      {"", "IMG_2.cr3", SourceKind::Raw, "RawDecoder"},
      {mif1_ftyp, "x", SourceKind::Heif, "HeicDecoder"},
      {heic_ftyp, "x", SourceKind::Heif, "HeicDecoder"},
      {"", "IMG_3.HEIC", SourceKind::Heif, "HeicDecoder"},
      {"", "clip.mp4", SourceKind::Video, "VideoProbeDecoder"},
      {"\x00\x00\x00\x18" "ftypmp42", "clip.mp4", SourceKind::Video, "VideoProbeDecoder"},
      // Empty bytes: only the extension tests can accept.
      {"", "a.jpg", SourceKind::JpegPng, "JpegPngDecoder"},
      {"", "a.ico", SourceKind::Ico, "JpegPngDecoder"},
      {"", "a", std::nullopt, ""},
      // ICO and TIFF byte tests need 4 bytes.
      {std::string("\x00\x00\x01", 3), "a", std::nullopt, ""},
      {"II*", "a", std::nullopt, ""},
  };
  const DecoderRegistry registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " head " + c.head.substr(0, 16));
    EXPECT_EQ(registry.classify(c.head, c.path), c.expected);
    const StillDecoder* decoder = registry.find(c.head, c.path);
    EXPECT_EQ(decoder ? std::string(decoder->name()) : std::string(), c.decoder);
  }
}

TEST(Registry, KeepsTheSixDecodersInOrder) {
  const DecoderRegistry registry;
  std::vector<std::string> names;
  for (const auto& d : registry.decoders()) names.emplace_back(d->name());
  EXPECT_EQ(names, (std::vector<std::string>{"JpegPngDecoder", "ModernDecoder", "SvgDecoder", "RawDecoder",
                                             "HeicDecoder", "VideoProbeDecoder"}));
}

TEST(BmpSignature, NeedsAKnownDibHeaderAndAPixelOffsetPastIt) {
  std::string head = bmp_head();
  EXPECT_TRUE(is_bmp_signature(head));
  std::string bad_dib = head;
  bad_dib[14] = 0x29;  // header size 41
  EXPECT_FALSE(is_bmp_signature(bad_dib));
  std::string bad_offset = head;
  bad_offset[10] = 0x20;  // pixels would start inside the headers
  EXPECT_FALSE(is_bmp_signature(bad_offset));
  EXPECT_FALSE(is_bmp_signature(head.substr(0, 17)));
}

}  // namespace
}  // namespace vornelic::thumb_cache
