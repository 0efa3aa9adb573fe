#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/thumb_cache/jpeg_codec.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::thumb_cache {
namespace {

using testing::TempDir;

TEST(DecodeJpegScaled, PicksTheSmallestDctScaleWhoseShorterSideReachesTheTarget) {
  struct Case {
    int w, h;
    std::uint32_t target;
    std::uint32_t out_w, out_h;
    bool progressive = false;
  };
  const Case cases[] = {
      {6000, 4000, 512, 1500, 1000},  // 1/8 would leave the shorter side at 500
      {4000, 6000, 512, 1000, 1500},
      {300, 200, 512, 300, 200},      // already below the target: full size
      {2000, 1000, 100, 250, 125},    // 1/8
      {1001, 1001, 300, 501, 501},    // 1/2, rounded up
      {2000, 1000, 100, 250, 125, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto bytes = c.progressive ? testing::convert_to(dir, "p.jpg",
                                                           {"-size", std::to_string(c.w) + "x" + std::to_string(c.h),
                                                            "gradient:red-blue", "-interlace", "JPEG"})
                                     : testing::gradient_jpeg(dir, "g.jpg", c.w, c.h, 70);
    auto image = decode_jpeg_scaled(bytes, c.target);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.out_w);
    EXPECT_EQ(image->height, c.out_h);
    ASSERT_EQ(image->pixels.size(), std::size_t{c.out_w} * c.out_h * 4);
    // gradient:red-blue runs top to bottom: red on the first row, blue on the last.
    EXPECT_GT(image->pixel(0, 0)[0], 200);
    EXPECT_GT(image->pixel(0, c.out_h - 1)[2], 200);
    EXPECT_EQ(image->pixel(c.out_w - 1, c.out_h - 1)[3], 255);
  }
}

TEST(DecodeJpegScaled, FailsWhereTheCallerMustDecodeFully) {
  TempDir dir;
  testing::reference_png(dir);
  const auto base = (dir / "base.png").string();
  const auto cmyk = testing::convert_to(dir, "c.jpg", {base, "-colorspace", "CMYK"});
  EXPECT_FALSE(decode_jpeg_scaled(cmyk, 16).has_value());
  EXPECT_FALSE(decode_jpeg_scaled("not a jpeg", 16).has_value());
  const auto jpeg = testing::convert_to(dir, "a.jpg", {base});
  EXPECT_FALSE(decode_jpeg_scaled(std::string_view(jpeg).substr(0, jpeg.size() / 2), 16).has_value());
  // A 1/8 rendition would be small, but reading the progressive file needs all its
  // DCT coefficients (726 MB): refused before any of it is allocated.
  auto deep = decode_jpeg_scaled(testing::progressive_jpeg_declaring(dir, 11000, 11000), 512);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, "JPEG of 11000x11000 exceeds the 512 MiB decode limit");

  // Greyscale decodes, as grey RGBA.
  const auto grey = testing::convert_to(dir, "g.jpg", {base, "-colorspace", "Gray"});
  auto g = decode_jpeg_scaled(grey, 24);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, 32u);
  EXPECT_EQ(g->height, 24u);
  EXPECT_EQ(g->pixel(20, 4)[0], g->pixel(20, 4)[2]);
}

// The strips of a large file, each decoded after libjpeg skipped the rows above
// it, give the very bytes of a decode from the top, whatever the chroma layout;
// a damaged file fails with the same words.
TEST(DecodeJpegScaled, StripsGiveTheBytesOfOneDecode) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"4:4:4", {"-sampling-factor", "1x1"}},
      {"4:2:0", {"-sampling-factor", "2x2"}},
      {"4:2:2", {"-sampling-factor", "2x1"}},
      {"4:4:0", {"-sampling-factor", "1x2"}},
      {"restart markers", {"-sampling-factor", "2x2", "-define", "jpeg:restart-interval=5"}},
      {"grey", {"-colorspace", "Gray"}},
  };
  std::vector<std::uint8_t> lent(64, 7);  // smaller than the image, and not zeros
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-size", "300x230", "-seed", "3", "plasma:fractal", "-resize", "2311x1753!", "-quality", "85"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto bytes = testing::convert_to(dir, "s.jpg", args);
    auto whole = decode_jpeg_scaled(bytes, 4096);
    auto strips = decode_jpeg_scaled(bytes, 4096, ScaledDecode{&lent, true});
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(strips.has_value());
    EXPECT_EQ(strips->width, 2311u);
    EXPECT_EQ(strips->height, 1753u);
    EXPECT_TRUE(strips->pixels == whole->pixels);
    lent = std::move(strips->pixels);

    const std::string_view cut = std::string_view(bytes).substr(0, bytes.size() * 2 / 3);
    auto whole_cut = decode_jpeg_scaled(cut, 4096);
    auto strips_cut = decode_jpeg_scaled(cut, 4096, ScaledDecode{nullptr, true});
    ASSERT_FALSE(whole_cut.has_value());
    ASSERT_FALSE(strips_cut.has_value());
    EXPECT_EQ(strips_cut.error().text, whole_cut.error().text);
  }
}

}  // namespace
}  // namespace vornelic::thumb_cache
