// Every still format decoded from files the Debian tools make: size and sample
// pixels (a lime corner, red field, blue quarter), in stored orientation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/thumb_cache/still_decoder.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::thumb_cache {
namespace {

using testing::convert_to;
using testing::make_with_tool;
using testing::TempDir;

// Channels are plain ints, so an expected colour can be written as bare literals and differences
// from the 8-bit samples can go negative.
struct Rgba {
  int r, g, b, a;
};

// The bounds come first because pixel() hands back a raw pointer. ASSERT in a void helper returns
// from this helper alone, so the calling test carries on after a failed bound.
void expect_pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y, Rgba want, int tolerance) {
  ASSERT_LT(x, image.width);
  ASSERT_LT(y, image.height);
  const std::uint8_t* p = image.pixel(x, y);
  const int got[4] = {p[0], p[1], p[2], p[3]};
  const int exp[4] = {want.r, want.g, want.b, want.a};
  // The limit is inclusive and covers alpha as well: with tolerance 24 and a wanted 255, a sample
  // of 231 passes and 230 fails.
  for (int c = 0; c < 4; ++c)
    EXPECT_LE(std::abs(got[c] - exp[c]), tolerance)
        << "pixel (" << x << "," << y << ") channel " << c << ": got " << got[c] << " want " << exp[c];
}

// The reference picture's three areas, away from edges that lossy codecs blur.
void expect_reference(const RgbaImage& image, int tolerance) {
  // A wrong size returns here, before the pixel checks, which would otherwise add failures about
  // positions that no longer mean anything.
  ASSERT_EQ(image.width, 64u);
  ASSERT_EQ(image.height, 48u);
  // Rows are tightly packed RGBA with no padding, so 64 x 48 x 4 gives exactly 12288 bytes.
  ASSERT_EQ(image.pixels.size(), 64u * 48u * 4u);
  // The three points lie well apart, because a flip leaves the size at 64x48 and has to show up in
  // the colours instead.
  expect_pixel(image, 4, 4, {0, 255, 0, 255}, tolerance);
  expect_pixel(image, 24, 6, {255, 0, 0, 255}, tolerance);
  expect_pixel(image, 50, 40, {0, 0, 255, 255}, tolerance);
}

struct FormatCase {
  const char* name;  // file name, which also picks the decoder by extension where content does not
  // Writes its files into the given directory and returns the encoded bytes, not a path. The
  // result goes straight to decode_still.
  std::function<std::string(const TempDir&)> make;
  // Largest allowed difference per channel: 0 for lossless encodings, 24 for most lossy ones, and
  // 32 for AVIF.
  int tolerance;
};

// Serves for inputs and outputs alike, so the file need not exist yet. The tools take their
// arguments as strings rather than paths.
std::string dir_path(const TempDir& d, const char* name) { return (d / name).string(); }

const FormatCase kFormats[] = {
    {"a.jpg", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "a.jpg", {dir_path(d, "base.png"), "-quality", "95"}); }, 24},
    {"a.png", [](const TempDir& d) { return testing::reference_png(d); }, 0},
    {"a16.png", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "PNG64:a16.png", {dir_path(d, "base.png"), "-depth", "16"}); }, 0},
    {"a8.png", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "PNG8:a8.png", {dir_path(d, "base.png")}); }, 0},
    {"a24.bmp", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "BMP3:a24.bmp", {dir_path(d, "base.png")}); }, 0},
    {"a8.bmp", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "BMP3:a8.bmp", {dir_path(d, "base.png"), "-type", "palette"}); }, 0},
    {"rle.bmp", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "BMP3:rle.bmp", {dir_path(d, "base.png"), "-type", "palette", "-compress", "RLE"}); }, 0},
    {"a32.bmp", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "BMP:a32.bmp", {dir_path(d, "base.png"), "-alpha", "on", "-define", "bmp:format=bmp4"}); }, 0},
    {"a.gif", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "a.gif", {dir_path(d, "base.png")}); }, 0},
    {"i.gif", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "i.gif", {dir_path(d, "base.png"), "-interlace", "GIF"}); }, 0},
    {"p.jpg", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "p.jpg", {dir_path(d, "base.png"), "-interlace", "JPEG", "-quality", "95"}); }, 24},
    // ImageMagick writes palette images into tiles wrongly: ask for true colour.
    {"tiled.tif", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "tiled.tif", {dir_path(d, "base.png"), "-type", "TrueColor", "-define", "tiff:tile-geometry=16x16", "-compress", "zip"}); }, 0},
    {"a16.tif", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "a16.tif", {dir_path(d, "base.png"), "-depth", "16"}); }, 0},
    {"a.tif", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "a.tif", {dir_path(d, "base.png"), "-compress", "lzw"}); }, 0},
    {"a.ico", [](const TempDir& d) { testing::reference_png(d); return convert_to(d, "a.ico", {dir_path(d, "base.png"), "-resize", "64x48!"}); }, 0},
    {"lossless.webp", [](const TempDir& d) { testing::reference_png(d); return make_with_tool(d, "lossless.webp", {"cwebp", "-quiet", "-lossless", dir_path(d, "base.png"), "-o", dir_path(d, "lossless.webp")}); }, 0},
    {"lossy.webp", [](const TempDir& d) { testing::reference_png(d); return make_with_tool(d, "lossy.webp", {"cwebp", "-quiet", "-q", "90", dir_path(d, "base.png"), "-o", dir_path(d, "lossy.webp")}); }, 24},
    {"a.jxl", [](const TempDir& d) { testing::reference_png(d); return make_with_tool(d, "a.jxl", {"cjxl", "--quiet", "-d", "0", dir_path(d, "base.png"), dir_path(d, "a.jxl")}); }, 0},
    {"lossy.jxl", [](const TempDir& d) { testing::reference_png(d); return make_with_tool(d, "lossy.jxl", {"cjxl", "--quiet", "-d", "1", dir_path(d, "base.png"), dir_path(d, "lossy.jxl")}); }, 24},
    // heif-enc misreads palette PNGs: give it true colour.
    {"a.heic", [](const TempDir& d) { testing::reference_png(d); convert_to(d, "PNG24:b24.png", {dir_path(d, "base.png")}); return make_with_tool(d, "a.heic", {"heif-enc", "-q", "95", dir_path(d, "b24.png"), "-o", dir_path(d, "a.heic")}); }, 24},
    {"a10.heic", [](const TempDir& d) { testing::reference_png(d); convert_to(d, "PNG48:b16.png", {dir_path(d, "base.png"), "-depth", "16"}); return make_with_tool(d, "a10.heic", {"heif-enc", "-q", "95", "-b", "10", dir_path(d, "b16.png"), "-o", dir_path(d, "a10.heic")}); }, 24},
    // libaom aborts on some PNG inputs: the 8-bit AVIF is made from a JPEG.
    {"a.avif", [](const TempDir& d) { testing::reference_png(d); convert_to(d, "b.jpg", {dir_path(d, "base.png"), "-quality", "98"}); return make_with_tool(d, "a.avif", {"heif-enc", "-A", "-q", "95", dir_path(d, "b.jpg"), "-o", dir_path(d, "a.avif")}); }, 32},
    {"a10.avif", [](const TempDir& d) { testing::reference_png(d); convert_to(d, "PNG48:b16.png", {dir_path(d, "base.png"), "-depth", "16"}); return make_with_tool(d, "a10.avif", {"avifenc", "-d", "10", "-y", "420", "--min", "0", "--max", "10", dir_path(d, "b16.png"), dir_path(d, "a10.avif")}); }, 32},
};

TEST(DecodeStill, EveryFormatGivesItsSizeAndPixels) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so base.png and intermediates such as b16.png are never left
    // over from the row before.
    TempDir dir;
    const std::string bytes = c.make(dir);
    // This ASSERT sits in the test body, so a failure ends the whole test and the remaining
    // formats are not tried.
    ASSERT_FALSE(bytes.empty());
    auto image = decode_still(bytes, c.name);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // A mismatch in here is recorded but does not stop the loop, because the helper's ASSERTs
    // return from the helper only.
    expect_reference(*image, c.tolerance);
    // The same bytes under a name that says nothing decode the same way where the
    // content is recognised (every format here has a signature).
    auto unnamed = decode_still(bytes, "file");
    ASSERT_TRUE(unnamed.has_value()) << unnamed.error().display();
    // Exact equality holds for the lossy rows too: identical bytes sent to the same decoder must
    // give identical pixels, so a difference points to another decoder having been picked.
    EXPECT_EQ(unnamed->pixels, image->pixels);
  }
}

TEST(DecodeStill, GreyAndCmykJpegsBecomeRgba) {
  TempDir dir;
  testing::reference_png(dir);
  const auto grey = convert_to(dir, "g.jpg", {dir_path(dir, "base.png"), "-colorspace", "Gray", "-quality", "95"});
  auto g = decode_still(grey, "g.jpg");
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // (24,6) lies in the red field, whose grey value differs clearly from both black and white.
  const std::uint8_t* p = g->pixel(24, 6);
  // The three colour channels must match exactly, as they all come from one grey sample. JPEG loss
  // can shift the value but not split the channels.
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  // Pure red gives 0.2126 x 255 = 54 with Rec. 709 weights and 0.299 x 255 = 76 with Rec. 601. The
  // second is 22 away, so it still fits within 24.
  EXPECT_NEAR(p[0], 54, 24);  // red's luma, Rec. 709 or 601 weights
  EXPECT_EQ(p[3], 255);

  const auto cmyk = convert_to(dir, "c.jpg", {dir_path(dir, "base.png"), "-colorspace", "CMYK", "-quality", "95"});
  auto c = decode_still(cmyk, "c.jpg");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Wider than the 24 used for RGB JPEGs, since the trip through CMYK and back adds its own error
  // to the compression loss.
  expect_reference(*c, 40);
}

TEST(DecodeStill, TransparencyStaysStraight) {
  // A half-transparent red: straight alpha keeps the colour at full strength.
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // output name prefix handled by convert_to
  };
  TempDir dir;
  // Alpha 0.5 is 127.5 on the 8-bit scale, hence the 128 expected below. Every other file in this
  // test is made from this PNG, so it must be written first.
  convert_to(dir, "t.png", {"-size", "8x8", "xc:rgba(255,0,0,0.5)"});
  const std::string png = dir_path(dir, "t.png");
  // t_assoc.tif is the row that stores colour already multiplied by alpha, so red is about 128 in
  // the file and has to be divided back to 255. The others show that straight input is not divided
  // a second time.
  const std::pair<const char*, std::string> files[] = {
      {"t.png", testing::read_text(dir / "t.png")},
      {"t.tif", convert_to(dir, "t.tif", {png})},
      {"t_assoc.tif", convert_to(dir, "t_assoc.tif", {png, "-define", "tiff:alpha=associated"})},
      {"t.webp", make_with_tool(dir, "t.webp", {"cwebp", "-quiet", "-lossless", "-exact", png, "-o", dir_path(dir, "t.webp")})},
      {"t.jxl", make_with_tool(dir, "t.jxl", {"cjxl", "--quiet", "-d", "0", png, dir_path(dir, "t.jxl")})},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto image = decode_still(bytes, name);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // Premultiplied output would have red near 128, far outside the tolerance. The 2 leaves room
    // for rounding alpha and for undoing the multiplication.
    expect_pixel(*image, 3, 3, {255, 0, 0, 128}, 2);
  }
}

TEST(DecodeStill, NoDecoderAppliesTheOrientationTag) {
  TempDir dir;
  testing::reference_png(dir);
  const std::string base = dir_path(dir, "base.png");
  // Orientation 6 (rotate 90) in a JPEG's EXIF and 4 (flipped) in a TIFF's own
  // tag: the pixels come back as stored, the callers orient once.
  convert_to(dir, "o.jpg", {base, "-quality", "95"});
  // Changes the tag in place and leaves the compressed pixels alone. With -n exiftool takes 6 as
  // the raw tag value instead of looking it up as a description.
  testing::run_capture({"exiftool", "-q", "-overwrite_original", "-Orientation=6", "-n", dir_path(dir, "o.jpg")});
  // -orient sets the tag without moving any pixels, unlike -auto-orient, so the stored picture
  // still matches the reference.
  convert_to(dir, "o.tif", {base, "-orient", "BottomLeft"});
  for (const char* name : {"o.jpg", "o.tif"}) {
    SCOPED_TRACE(name);
    // Read again from disk, because the bytes convert_to returned for o.jpg were taken before
    // exiftool added the tag.
    auto image = decode_still(testing::read_text(dir / name), name);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // A decoder that applied orientation 6 would return 48x64 and fail on size. Applying 4 keeps
    // 64x48, so there the sample colours have to reveal it. The tolerance is for the JPEG; the
    // TIFF shares it.
    expect_reference(*image, 24);
  }
}

TEST(DecodeStill, AnimatedFilesGiveTheFirstFrame) {
  TempDir dir;
  convert_to(dir, "f1.png", {"-size", "32x16", "xc:lime"});
  convert_to(dir, "f2.png", {"-size", "32x16", "xc:blue"});
  // Both frames have the same size and differ in colour alone, so returning the second one would
  // pass the size checks and fail on the lime pixel.
  const auto webp = make_with_tool(dir, "anim.webp",
                                   {"img2webp", "-lossless", dir_path(dir, "f1.png"), dir_path(dir, "f2.png"), "-o",
                                    dir_path(dir, "anim.webp")});
  auto w = decode_still(webp, "anim.webp");
  ASSERT_TRUE(w.has_value()) << w.error().display();
  EXPECT_EQ(w->width, 32u);
  EXPECT_EQ(w->height, 16u);
  expect_pixel(*w, 5, 5, {0, 255, 0, 255}, 0);

  // A GIF whose first frame covers part of its logical screen: the frame sits at
  // its offset, the rest is transparent.
  const auto gif = convert_to(dir, "anim.gif",
                              {"-dispose", "none", "-page", "64x48+10+5", "-size", "20x10", "xc:lime", "-page",
                               "64x48+0+0", "-size", "64x48", "xc:blue"});
  auto g = decode_still(gif, "anim.gif");
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // The size is that of the logical screen, not of the 20x10 first frame.
  EXPECT_EQ(g->width, 64u);
  EXPECT_EQ(g->height, 48u);
  // The frame covers x 10 to 29 and y 5 to 14, so (15,8) is inside it while (2,2) and (40,30) are
  // outside. The second frame would paint both of those blue, so transparency there also shows
  // that it was not drawn.
  expect_pixel(*g, 15, 8, {0, 255, 0, 255}, 0);
  expect_pixel(*g, 2, 2, {0, 0, 0, 0}, 0);
  expect_pixel(*g, 40, 30, {0, 0, 0, 0}, 0);
}

TEST(DecodeStill, SvgRastersToTheDocumentsLongerSide) {
  struct Case {
    const char* svg;
    std::uint32_t max_edge;  // 0: decode()
    std::uint32_t w, h;
  };
  // Without an edge the longer side is kept between 1024 and 4096: 10 grows to 1024, 10000 shrinks
  // to 4096 and 2000 stays. An explicit edge overrides the lower bound, so 300 gives 300x150. The
  // last row has no width or height, and its proportions come from the viewBox: 40x80 becomes
  // 512x1024.
  const Case cases[] = {
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="5"><rect width="10" height="5" fill="#f00"/></svg>)", 0, 1024, 512},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="5000"><rect width="10000" height="5000" fill="#f00"/></svg>)", 0, 4096, 2048},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="1000"><rect width="2000" height="1000" fill="#f00"/></svg>)", 0, 2000, 1000},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="5"><rect width="10" height="5" fill="#f00"/></svg>)", 300, 300, 150},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 80"><rect width="40" height="80" fill="#f00"/></svg>)", 0, 512, 1024},
  };
  const SvgDecoder svg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svg);
    // An explicit edge has to go to the decoder object directly, as decode_still is given just the
    // bytes and a name.
    auto image = c.max_edge ? svg.decode_scaled(c.svg, c.max_edge) : decode_still(c.svg, "drawing.svg");
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->width, c.w);
    EXPECT_EQ(image->height, c.h);
    // The rectangle fills the drawing, so the centre is far from any antialiased edge and must be
    // exact.
    expect_pixel(*image, c.w / 2, c.h / 2, {255, 0, 0, 255}, 0);
  }

  // Half-covered pixels come out with straight alpha.
  auto half = decode_still(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024">)"
                           R"(<rect width="1024" height="1024" fill="#00f" fill-opacity="0.5"/></svg>)",
                           "half.svg");
  ASSERT_TRUE(half.has_value()) << half.error().display();
  // Half of 255 is 127.5, so either rounding of alpha is accepted. Premultiplied output would show
  // blue near 128 instead of 255.
  expect_pixel(*half, 10, 10, {0, 0, 255, 128}, 1);
}

TEST(DecodeStill, ScaledHeicKeepsTheShapeWithinTheEdge) {
  TempDir dir;
  // True colour is forced for heif-enc, as in kFormats; a picture of one colour could otherwise be
  // written with a palette.
  convert_to(dir, "PNG24:wide.png", {"-size", "400x100", "xc:red"});
  const auto heic = make_with_tool(dir, "wide.heic", {"heif-enc", "-q", "90", dir_path(dir, "wide.png"), "-o", dir_path(dir, "wide.heic")});
  const HeicDecoder decoder;
  // The longer side is brought to the edge and the other follows: 400x100 at 100 is a quarter,
  // giving 100x25.
  auto small = decoder.decode_scaled(heic, 100);
  ASSERT_TRUE(small.has_value()) << small.error().display();
  EXPECT_EQ(small->width, 100u);
  EXPECT_EQ(small->height, 25u);
  expect_pixel(*small, 50, 12, {255, 0, 0, 255}, 24);
  // An edge of 0 means no limit, so the image keeps its full width.
  auto full = decoder.decode_scaled(heic, 0);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->width, 400u);
}

TEST(DecodeStill, IconsGiveTheirLargestEntry) {
  TempDir dir;
  testing::reference_png(dir);
  // 256-pixel entries are stored as PNG, the smaller ones as bitmaps.
  const auto ico = convert_to(dir, "multi.ico", {dir_path(dir, "base.png"), "-define", "icon:auto-resize=16,256,32"});
  auto image = decode_still(ico, "multi.ico");
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);
  // Samples near opposite corners check that the picture fills the square. The tolerance of 8
  // allows for resampling from 64x48.
  expect_pixel(*image, 10, 10, {0, 255, 0, 255}, 8);
  expect_pixel(*image, 250, 250, {0, 0, 255, 255}, 8);
}

TEST(DecodeStill, ThumbnailSourceSizeIsTheImagesOwnForNonRawFormats) {
  TempDir dir;
  const auto png = testing::reference_png(dir);
  // The requested edge of 512 is larger than the picture, so the image must come back 64 wide, not
  // enlarged, and the reported source size must agree with it.
  auto source = decode_still_for_thumbnail(png, "base.png", 512);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->source_width, 64u);
  EXPECT_EQ(source->source_height, 48u);
  EXPECT_EQ(source->image.width, 64u);
}

}  // namespace
}  // namespace vornelic::thumb_cache
