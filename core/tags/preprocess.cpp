#include "core/tags/preprocess.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/thumb_cache/resample.h"
#include "core/util/panic.h"

namespace vornelic::tags::preprocess {
namespace {

constexpr std::uint32_t kSide = kSceneInputSize;

// round-half-away-from-zero of a float product, NaN and negatives to 0, too
// large to the 32-bit maximum.
std::uint32_t scaled_side(float s, std::uint32_t side) {
  const float v = std::round(s * static_cast<float>(side));
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

util::RgbaImage resize_center_crop(const util::RgbaImage& image) {
  if (image.width == 0 || image.height == 0)
    return util::RgbaImage{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4, 0)};
  const float s = static_cast<float>(kSide) / static_cast<float>(std::min(image.width, image.height));
  const std::uint32_t w = std::max(kSide, scaled_side(s, image.width));
  const std::uint32_t h = std::max(kSide, scaled_side(s, image.height));
  const std::uint32_t x0 = (w - kSide) >> 1;
  const std::uint32_t y0 = (h - kSide) >> 1;
  // Only the centre square is resampled: the same bytes as the whole resize
  // cropped, without the columns or rows that the crop drops.
  if (w != image.width || h != image.height)
    return thumb_cache::resize_window(image, w, h, thumb_cache::Filter::CatmullRom, {x0, y0, kSide, kSide});
  util::RgbaImage out{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4)};
  for (std::uint32_t y = 0; y < kSide; ++y)
    std::copy_n(image.pixel(x0, y0 + y), std::size_t{kSide} * 4, out.pixels.data() + std::size_t{y} * kSide * 4);
  return out;
}

std::vector<float> clip_input_tensor(const util::RgbaImage& square) {
  VORNELIC_ASSERT(square.width == kSide && square.height == kSide, "the scene input is 224 x 224");
  // Each byte's value per channel worked out once, by the same float
  // expression: the table gives exactly what computing it per pixel would.
  static const auto table = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t b = 0; b < 256; ++b) t[c][b] = (static_cast<float>(b) / 255.0f - kMean[c]) / kStd[c];
    return t;
  }();
  constexpr std::size_t plane = std::size_t{kSide} * kSide;
  std::vector<float> out(kInputValues);
  for (std::size_t c = 0; c < 3; ++c) {
    float* to = out.data() + c * plane;
    const std::uint8_t* from = square.pixels.data() + c;
    for (std::size_t i = 0; i < plane; ++i) to[i] = table[c][from[i * 4]];
  }
  return out;
}

}  // namespace vornelic::tags::preprocess
