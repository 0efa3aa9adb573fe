#include "core/editor/mask.h"

#include <cmath>

namespace vornelic::editor::mask {
namespace {

// floor(f) + offset clamped to [0, n - 1], in 64 bits: a far-off coordinate
// saturates instead of overflowing, and NaN counts as the first index.
std::int64_t clamped_index(float floored, std::int64_t offset, std::uint32_t n) {
  std::int64_t i = 0;
  if (floored >= 9.0e18f) i = INT64_MAX / 2;
  else if (floored <= -9.0e18f) i = INT64_MIN / 2;
  else if (floored == floored) i = static_cast<std::int64_t>(floored);
  i += offset;
  if (i < 0) return 0;
  if (i > static_cast<std::int64_t>(n) - 1) return static_cast<std::int64_t>(n) - 1;
  return i;
}

}  // namespace

float sample_mask(const SubjectMask& m, float u, float v) {
  // One rounding each, as the cut-out and the editor must agree to the bit.
  const float fx = std::fma(u, static_cast<float>(m.width), -0.5f);
  const float fy = std::fma(v, static_cast<float>(m.height), -0.5f);
  const float x0f = std::floor(fx), y0f = std::floor(fy);
  const float tx = fx - x0f, ty = fy - y0f;  // from the unclamped position
  const std::int64_t x0 = clamped_index(x0f, 0, m.width), x1 = clamped_index(x0f, 1, m.width);
  const std::int64_t y0 = clamped_index(y0f, 0, m.height), y1 = clamped_index(y0f, 1, m.height);
  const auto at = [&](std::int64_t x, std::int64_t y) {
    return static_cast<float>(m.pixels[static_cast<std::size_t>(y) * m.width + static_cast<std::size_t>(x)]) / 255.0f;
  };
  const float top = (1.0f - tx) * at(x0, y0) + tx * at(x1, y0);
  const float bottom = (1.0f - tx) * at(x0, y1) + tx * at(x1, y1);
  const float w = (1.0f - ty) * top + ty * bottom;
  return w > 1.0f ? 1.0f : w;  // the weights may sum to one ulp above 1
}

}  // namespace vornelic::editor::mask
