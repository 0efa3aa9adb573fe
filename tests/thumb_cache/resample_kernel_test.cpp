// The kernel filters of the resampler against their definition: every output
// channel is the normalised, kernel-weighted sum of the source pixels around
// the output's centre, vertically and then horizontally, rounded to a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/thumb_cache/resample.h"

namespace vornelic::thumb_cache {
namespace {

double sinc(double x) { return x == 0 ? 1 : std::sin(x * std::numbers::pi) / (x * std::numbers::pi); }

double weight(Filter f, double x) {
  x = std::abs(x);
  if (f == Filter::Lanczos3) return x < 3 ? sinc(x) * sinc(x / 3) : 0;
  if (f == Filter::Triangle) return x < 1 ? 1 - x : 0;
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;  // Catmull-Rom
  return x < 2 ? -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2 : 0;
}

double radius(Filter f) { return f == Filter::Lanczos3 ? 3 : f == Filter::Triangle ? 1 : 2; }

// The weights of output position i over the source, widened when shrinking.
std::vector<double> weights_of(Filter f, std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  const double ratio = static_cast<double>(in) / out, scale = std::max(1.0, ratio);
  const double centre = (i + 0.5) * ratio, reach = radius(f) * scale;
  std::vector<double> w(in, 0.0);
  double sum = 0;
  for (std::int64_t j = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - reach)));
       j < std::min<double>(in, std::ceil(centre + reach)); ++j) {
    w[static_cast<std::size_t>(j)] = weight(f, (j + 0.5 - centre) / scale);
    sum += w[static_cast<std::size_t>(j)];
  }
  for (double& v : w) v = sum != 0 ? v / sum : 0;
  return w;
}

std::vector<std::uint8_t> by_definition(const RgbaImage& src, std::uint32_t width, std::uint32_t height, Filter f) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto wy = weights_of(f, src.height, height, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto wx = weights_of(f, src.width, width, x);
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (std::uint32_t sx = 0; sx < src.width; ++sx) {
          if (wx[sx] == 0) continue;
          double column = 0;
          for (std::uint32_t sy = 0; sy < src.height; ++sy) column += wy[sy] * src.pixel(sx, sy)[c];
          v += wx[sx] * column;
        }
        out[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
      }
    }
  }
  return out;
}

// Enlarging and shrinking, widths that do and do not fill whole groups of
// pixels, a shrink whose taps reach past either edge, and single rows and columns.
TEST(ResampleKernels, EachOutputIsTheWeightedSumOfItsSourcePixels) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    Filter filter;
  };
  const Case cases[] = {
      {97, 61, 50, 31, Filter::Lanczos3},  {61, 97, 23, 45, Filter::Lanczos3}, {40, 30, 83, 67, Filter::Lanczos3},
      {200, 9, 13, 5, Filter::Lanczos3},   {1, 50, 1, 17, Filter::Lanczos3},   {50, 1, 17, 1, Filter::Lanczos3},
      {64, 48, 32, 24, Filter::Triangle},  {33, 47, 70, 20, Filter::CatmullRom},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.out_w) + "x" +
                 std::to_string(c.out_h) + " filter " + std::to_string(static_cast<int>(c.filter)));
    RgbaImage src{c.w, c.h, std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h * 4)};
    // Noise with hard black and white runs, whose overshoot the clamp must catch.
    for (std::size_t i = 0; i < src.pixels.size(); ++i)
      src.pixels[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : ((i / 4) % 7 < 3 ? 255 : 0);
    const RgbaImage got = resize(src, c.out_w, c.out_h, c.filter);
    ASSERT_EQ(got.width, c.out_w);
    ASSERT_EQ(got.height, c.out_h);
    const auto want = by_definition(src, c.out_w, c.out_h, c.filter);
    ASSERT_EQ(got.pixels.size(), want.size());
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const int d = std::abs(int{got.pixels[i]} - int{want[i]});
      if (d > worst) worst = d, worst_at = i;
    }
    // Single-precision sums may land on the other side of a half.
    EXPECT_LE(worst, 1) << "at byte " << worst_at;
  }
}

// A window of a resize is the same bytes as that part of the whole resize.
TEST(ResampleKernels, AWindowIsThatPartOfTheWholeResize) {
  RgbaImage src{150, 110, std::vector<std::uint8_t>(150 * 110 * 4)};
  std::mt19937 rng(9);
  for (auto& b : src.pixels) b = static_cast<std::uint8_t>(rng());
  const RgbaImage whole = resize(src, 91, 67, Filter::Lanczos3);
  for (const Window w : {Window{0, 0, 91, 67}, Window{3, 5, 41, 22}, Window{86, 60, 5, 7}, Window{17, 0, 1, 67}}) {
    SCOPED_TRACE(std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
                 std::to_string(w.height));
    const RgbaImage part = resize_window(src, 91, 67, Filter::Lanczos3, w);
    ASSERT_EQ(part.width, w.width);
    ASSERT_EQ(part.height, w.height);
    for (std::uint32_t y = 0; y < w.height; ++y)
      for (std::uint32_t x = 0; x < w.width; ++x)
        ASSERT_TRUE(std::equal(part.pixel(x, y), part.pixel(x, y) + 4, whole.pixel(w.x + x, w.y + y)))
            << x << "," << y;
  }
}

}  // namespace
}  // namespace vornelic::thumb_cache
