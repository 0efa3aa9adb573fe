/*
 * Cuts a face out of an image in a standard pose. Five landmarks are fitted to a fixed template by
 * least squares with rotation, uniform scale and shift; the transform is then inverted, and each
 * pixel of the square output is blended from the four source pixels around its position. Points
 * that allow no such fit, or a fit that cannot be inverted, give no image.
 */
#include "core/faces/align.h"

#include <cmath>
#include <limits>

namespace vornelic::faces::align {
namespace {

// floor as signed 32 bits: saturating, NaN to 0.
std::int32_t floor_i32(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  // Compared before the cast, as casting a float outside the integer's range is undefined. Both
  // limits are powers of two and exact as floats, which 2147483647 is not.
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

std::uint8_t to_byte(float v) {
  const float r = std::round(v);
  // Written as a negated test so that NaN also ends at 0.
  if (!(r > 0)) return 0;
  if (r >= 255) return 255;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

std::optional<Similarity> estimate_similarity(std::span<const Point> src, std::span<const Point> dst) {
  if (src.size() != dst.size() || src.size() < 2) return std::nullopt;
  const float n = static_cast<float>(src.size());
  float msx = 0, msy = 0, mdx = 0, mdy = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    msx += src[i].x, msy += src[i].y, mdx += dst[i].x, mdy += dst[i].y;
  }
  msx /= n, msy /= n, mdx /= n, mdy /= n;
  float var = 0, pxqx = 0, pyqy = 0, pxqy = 0, pyqx = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const float px = src[i].x - msx, py = src[i].y - msy;
    const float qx = dst[i].x - mdx, qy = dst[i].y - mdy;
    var += px * px + py * py;
    pxqx += px * qx, pyqy += py * qy, pxqy += px * qy, pyqx += py * qx;
  }
  var /= n;
  // A NaN spread is as degenerate as none: the warp would be all NaN.
  if (!(var >= 1e-12f) || !std::isfinite(var)) return std::nullopt;
  // p and q are proportional to the cosine and sine of the best rotation. For src (0,0), (2,0) and
  // dst (0,0), (0,4): var = 1, p = 0 and q = 2, so theta is 90 degrees and s = 2.
  const float p = pxqx / n + pyqy / n;
  const float q = pxqy / n - pyqx / n;
  const float theta = std::atan2(q, p);
  const float s = (q * std::sin(theta) + p * std::cos(theta)) / var;
  Similarity t;
  t.a = t.d = s * std::cos(theta);
  t.b = -s * std::sin(theta);
  t.c = s * std::sin(theta);
  // The shift carries the mean of src onto the mean of dst; in the example above both parts come
  // to 0.
  t.tx = mdx - (t.a * msx + t.b * msy);
  t.ty = mdy - (t.c * msx + t.d * msy);
  return t;
}

std::optional<util::RgbaImage> align_face(const util::RgbaImage& image, std::span<const float, 10> landmarks) {
  std::array<Point, 5> src;
  for (std::size_t i = 0; i < 5; ++i) src[i] = {landmarks[2 * i], landmarks[2 * i + 1]};
  const auto t = estimate_similarity(src, kTemplate);
  if (!t) return std::nullopt;
  const float det = t->a * t->d - t->b * t->c;
  if (!(std::fabs(det) >= 1e-12f) || !std::isfinite(det)) return std::nullopt;
  const float ia = t->d / det, ib = -t->b / det, ic = -t->c / det, id = t->a / det;
  // The shift seen from the output side, subtracted below: source = inverse matrix * (output -
  // shift).
  const float itx = ia * t->tx + ib * t->ty, ity = ic * t->tx + id * t->ty;
  util::RgbaImage out{kAlignedSide, kAlignedSide,
                      std::vector<std::uint8_t>(static_cast<std::size_t>(kAlignedSide) * kAlignedSide * 4)};
  const std::int64_t w = image.width, h = image.height;
  for (std::uint32_t y = 0; y < kAlignedSide; ++y) {
    for (std::uint32_t x = 0; x < kAlignedSide; ++x) {
      const float fx_ = static_cast<float>(x), fy_ = static_cast<float>(y);
      const float sx = ia * fx_ + ib * fy_ - itx;
      const float sy = ic * fx_ + id * fy_ - ity;
      const std::int32_t x0 = floor_i32(sx), y0 = floor_i32(sy);
      const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
      // 64 bits, so that the + 1 cannot overflow when floor_i32 has saturated.
      const std::int64_t nx[4] = {x0, std::int64_t{x0} + 1, x0, std::int64_t{x0} + 1};
      const std::int64_t ny[4] = {y0, y0, std::int64_t{y0} + 1, std::int64_t{y0} + 1};
      // In the order of nx and ny; the four add up to 1. fx = 0.25 and fy = 0.5 give 0.375, 0.125,
      // 0.375, 0.125.
      const float wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      float acc[3] = {0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;  // black
        const std::uint8_t* p = image.pixel(static_cast<std::uint32_t>(nx[k]), static_cast<std::uint32_t>(ny[k]));
        for (int c = 0; c < 3; ++c) acc[c] += wt[k] * static_cast<float>(p[c]);
      }
      std::uint8_t* o = out.pixels.data() + (static_cast<std::size_t>(y) * kAlignedSide + x) * 4;
      for (int c = 0; c < 3; ++c) o[c] = to_byte(acc[c]);
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace vornelic::faces::align
