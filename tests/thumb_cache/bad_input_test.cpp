// Damaged and hostile files: every one gives an error value, none crashes or
// allocates what its header claims.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "core/thumb_cache/still_decoder.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::thumb_cache {
namespace {

using testing::convert_to;
using testing::make_with_tool;
using testing::TempDir;

// The name goes to the decoder as the path, so its extension takes part in choosing the format.
struct Fixture {
  std::string name;
  std::string bytes;
};

// One small file of every format, made once per test program.
const std::vector<Fixture>& fixtures() {
  // A static filled by a lambda runs the external tools on first use only; later calls share the
  // same bytes. The bytes are held in memory, so no test reads the directory again.
  static const std::vector<Fixture> all = [] {
    static TempDir dir;
    testing::reference_png(dir);
    const std::string base = (dir / "base.png").string();
    const std::string b24 = (dir / "b24.png").string();
    // PNG24 writes the picture as plain RGB without an alpha channel, as input for the HEIC
    // encoder. Only the file is needed here, so the returned bytes are dropped.
    convert_to(dir, "PNG24:b24.png", {base});
    auto out = [&](const char* n) { return (dir / n).string(); };
    std::vector<Fixture> f;
    f.push_back({"a.png", testing::read_text(dir / "base.png")});
    f.push_back({"a.jpg", convert_to(dir, "a.jpg", {base})});
    // Progressive JPEG, and run-length coded palette BMP below, are listed beside the ordinary
    // files because they take other paths through a decoder.
    f.push_back({"p.jpg", convert_to(dir, "p.jpg", {base, "-interlace", "JPEG"})});
    f.push_back({"a.gif", convert_to(dir, "a.gif", {base})});
    f.push_back({"a.bmp", convert_to(dir, "BMP3:a.bmp", {base})});
    f.push_back({"r.bmp", convert_to(dir, "BMP3:r.bmp", {base, "-type", "palette", "-compress", "RLE"})});
    f.push_back({"a.ico", convert_to(dir, "a.ico", {base})});
    f.push_back({"a.tif", convert_to(dir, "a.tif", {base, "-compress", "lzw"})});
    f.push_back({"a.webp", make_with_tool(dir, "a.webp", {"cwebp", "-quiet", base, "-o", out("a.webp")})});
    f.push_back({"a.jxl", make_with_tool(dir, "a.jxl", {"cjxl", "--quiet", base, out("a.jxl")})});
    f.push_back({"a.heic", make_with_tool(dir, "a.heic", {"heif-enc", b24, "-o", out("a.heic")})});
    f.push_back({"a.svg", std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">)"
                                      R"(<circle cx="20" cy="20" r="10" fill="red"/></svg>)")});
    return f;
  }();
  return all;
}

TEST(BadInput, TruncatedFilesOfEveryFormatFail) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    // The whole file must decode first; otherwise a broken fixture would let every cut below pass
    // for the wrong reason.
    ASSERT_TRUE(decode_still(f.bytes, f.name).has_value()) << decode_still(f.bytes, f.name).error().display();
    // Cuts inside the pixel data (a cut in trailing metadata may leave a whole image).
    for (double keep : {0.0, 0.05, 0.3, 0.5}) {
      // The size is rounded down: 0.3 of a 1,001-byte file keeps 300 bytes, and 0.0 gives an empty
      // input.
      const auto cut = std::string_view(f.bytes).substr(0, static_cast<std::size_t>(f.bytes.size() * keep));
      auto result = decode_still(cut, f.name);
      EXPECT_FALSE(result.has_value()) << f.name << " kept " << keep;
      // The expectation above does not stop the test, so the error is read only when there is one.
      if (!result) {
        EXPECT_FALSE(result.error().display().empty());
      }
    }
  }
}

TEST(BadInput, ZeroByteAndWrongExtensionFiles) {
  struct Case {
    std::string bytes;
    const char* path;
    std::string error;  // "" when the decode must succeed
  };
  const auto& f = fixtures();
  // Returns a copy of the named fixture's bytes. An unknown name gives an empty string, which
  // would quietly turn a case into one about an empty file.
  auto bytes_of = [&](const char* name) {
    for (const auto& x : f)
      if (x.name == name) return x.bytes;
    return std::string();
  };
  // Content is tried before the name: a known signature decodes under any extension here, and
  // without one the extension decides which error is given. That is why the same empty input has
  // four different messages.
  const Case cases[] = {
      {"", "empty.jpg", "decode failed: the image format could not be determined"},
      {"", "empty.webp", "decoder unavailable: file does not match a supported WebP/AVIF/JXL signature"},
      {"", "empty", "decoder unavailable: no decoder recognizes empty"},
      {"", "clip.mp4", "decoder unavailable: video decoding is gated behind the import-video feature"},
      {bytes_of("a.jpg"), "clip.mp4", ""},  // the JPEG signature wins over the name
      {bytes_of("a.jpg"), "photo.webp", ""},
      {bytes_of("a.png"), "photo.heic", ""},
      {bytes_of("a.webp"), "photo.jpg", ""},  // decoded by content in both decoders
      {"\x13\x37 random bytes", "photo.webp",
       "decoder unavailable: file does not match a supported WebP/AVIF/JXL signature"},
      {"not an svg at all", "x.svg", ""},
      {"<?xml version=\"1.0\"?><gpx/>", "track.gpx", "decoder unavailable: no decoder recognizes track.gpx"},
      {"garbage", "IMG_1.NEF", ""},
      {"garbage", "a.heic", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = decode_still(c.bytes, c.path);
    // Three paths are matched before the general checks because their full message is not fixed.
    // For the SVG and HEIC files only the start is compared: `rfind` with position 0 finds the
    // prefix at the beginning or not at all.
    if (std::string(c.path) == "x.svg") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display().rfind("decode failed: SVG parse failed: ", 0), 0u) << result.error().display();
    } else if (std::string(c.path) == "IMG_1.NEF") {
      // Unavailable without the bridge, a bridge failure with it: an error either way.
      ASSERT_FALSE(result.has_value());
      EXPECT_FALSE(result.error().display().empty());
    } else if (std::string(c.path) == "a.heic") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display().rfind("decode failed: HEIC decode failed: ", 0), 0u)
          << result.error().display();
    } else if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
}

// Most significant byte first, as PNG stores numbers: 60000 becomes 00 00 EA 60. The braces build
// the string from single characters, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Least significant byte first, as WebP stores numbers: 59999 becomes 5F EA 00.
std::string le24(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)}; }
std::string le32s(std::uint32_t v) { return le24(v) + static_cast<char>(v >> 24); }

// The length counts the data alone, while the checksum covers type and data. Both must be right,
// or the file could be refused as damaged before its dimensions matter.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A few hundred bytes that declare 60000 x 60000 pixels (14.4 GB as RGBA).
std::string png_bomb() {
  // Eight bits per channel, RGBA, no interlacing. The explicit length keeps the zero bytes, at
  // which a plain literal would end.
  std::string ihdr = be32(60000) + be32(60000) + std::string("\x08\x06\x00\x00\x00", 5);
  // One row would need 240,001 bytes, so these 65,536 do not fill even the first.
  std::string zeros(1 << 16, '\0');
  std::vector<Bytef> packed(compressBound(zeros.size()));
  // Holds the buffer's capacity going in and the compressed length coming out; only that many
  // bytes go into the chunk.
  uLongf packed_size = packed.size();
  compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string(reinterpret_cast<char*>(packed.data()), packed_size)) + png_chunk("IEND", "");
}

// An animated WebP whose canvas says 60000 x 60000, around one tiny frame.
std::string webp_bomb(const std::string& small_webp) {
  // Skips "RIFF", the size and "WEBP", four bytes each. The input must be a simple lossless file,
  // where the image chunk follows directly.
  const std::string frame_chunk = small_webp.substr(12);  // the VP8L chunk of a 1x1 file
  // The format stores canvas sides less one, hence 59999. The first flag byte marks the file as
  // animated.
  const std::string vp8x = "VP8X" + le32s(10) + std::string("\x02\x00\x00\x00", 4) + le24(60000 - 1) + le24(60000 - 1);
  const std::string anim = "ANIM" + le32s(6) + std::string(6, '\0');
  // Offset 0,0, then width and height less one, so zeros mean 1x1, then the duration and a flag
  // byte: 16 bytes before the image.
  const std::string anmf_body = le24(0) + le24(0) + le24(0) + le24(0) + le24(100) + std::string(1, '\0') + frame_chunk;
  const std::string anmf = "ANMF" + le32s(static_cast<std::uint32_t>(anmf_body.size())) + anmf_body;
  const std::string body = "WEBP" + vp8x + anim + anmf;
  // The RIFF size counts from "WEBP" onwards, without the eight bytes before it.
  return "RIFF" + le32s(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(BadInput, DecompressionBombsAreRefusedBeforeAllocating) {
  TempDir dir;
  testing::convert_to(dir, "px.png", {"-size", "1x1", "xc:red"});
  const auto small = make_with_tool(dir, "px.webp", {"cwebp", "-quiet", "-lossless", (dir / "px.png").string(), "-o",
                                                     (dir / "px.webp").string()});
  testing::convert_to(dir, "PNG24:wide.png", {"-size", "512x384", "xc:red"});
  const auto heic = make_with_tool(dir, "wide.heic",
                                   {"heif-enc", (dir / "wide.png").string(), "-o", (dir / "wide.heic").string()});
  struct Case {
    std::string bytes;
    const char* path;
    const char* error;  // a part of the refusal's text
  };
  // The limit is 536,870,912 bytes. The first JPEG would need about 16.9 GB as RGBA.
  const Case cases[] = {
      {png_bomb(), "bomb.png", "60000x60000 exceeds the 512 MiB decode limit"},
      {webp_bomb(small), "bomb.webp", "60000x60000 exceeds the 512 MiB decode limit"},
      {testing::progressive_jpeg_declaring(dir, 65472, 64463), "bomb.jpg", "65472x64463 exceeds the 512 MiB decode limit"},
      // The RGBA output (484 MB) fits, but a progressive file keeps all its DCT
      // coefficients (726 MB at 4:4:4) while it is read.
      {testing::progressive_jpeg_declaring(dir, 11000, 11000), "deep.jpg", "11000x11000 exceeds the 512 MiB decode limit"},
      // The container declares 64 x 48 around a larger coded image.
      {testing::heif_declaring(heic, 64, 48), "small.heic", "512x384"},
      {testing::heif_declaring(heic, 20000, 20000), "huge.heic", "HEIC decode produced an invalid 20000x20000 buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = decode_still(c.bytes, c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
  }
}

// Random byte flips, insertions and cuts of every fixture: each decode returns
// (an image or an error) without crashing. The seed is fixed so a failure repeats.
TEST(BadInput, MutatedFilesNeverCrash) {
  // One generator serves all fixtures in turn, so adding a fixture or changing the rounds alters
  // the edits of those that follow.
  std::mt19937 rng(20261221);
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 150; ++round) {
      std::string m = f.bytes;
      const int edits = 1 + static_cast<int>(rng() % 8);
      // The emptiness check guards the modulo below against a zero size.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = rng() % m.size();
        // Overwrites a byte, flips one bit, inserts a run of 1 to 16 equal bytes, or cuts the
        // tail. A cut leaves at least one byte.
        switch (rng() % 4) {
          case 0: m[at] = static_cast<char>(rng()); break;
          case 1: m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8))); break;
          case 2: m.insert(at, 1 + rng() % 16, static_cast<char>(rng())); break;
          case 3: m.resize(std::max<std::size_t>(at, 1)); break;
        }
      }
      auto result = decode_still(m, f.name);
      if (result) {
        // An edit may change the dimensions and still decode, so the buffer is checked against the
        // size reported, four bytes a pixel, and not against the fixture's. Widening first keeps
        // the product from wrapping at 32 bits.
        EXPECT_EQ(result->pixels.size(), std::size_t{result->width} * result->height * 4);
      } else {
        EXPECT_FALSE(result.error().display().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vornelic::thumb_cache
