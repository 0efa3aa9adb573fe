#include "core/thumb_cache/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <numbers>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/util/panic.h"
#include "core/util/pixel_buffers.h"

namespace vornelic::thumb_cache {
namespace {

double sinc(double x) {
  if (x == 0) return 1;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double kernel(Filter f, double x) {
  x = std::abs(x);
  switch (f) {
    case Filter::Triangle: return x < 1 ? 1 - x : 0;
    case Filter::Lanczos3: return x < 3 ? sinc(x) * sinc(x / 3) : 0;
    case Filter::CatmullRom:
      if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
      if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
      return 0;
    case Filter::Area: return 0;  // weighs by coverage, see area_taps
  }
  return 0;
}

double support(Filter f) {
  switch (f) {
    case Filter::Triangle: return 1;
    case Filter::Lanczos3: return 3;
    case Filter::CatmullRom: return 2;
    case Filter::Area: return 1;  // not a kernel: area_taps
  }
  return 1;
}

// Weights of every output position over the source positions it reads; the
// kernel widens when shrinking so that every source pixel contributes.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output, at offset i * stride
  std::uint32_t stride = 0;
};

// Output i covers [i * ratio, (i + 1) * ratio) of the source; each source
// pixel weighs by the length of its overlap with that footprint.
Taps area_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  Taps t;
  t.stride = static_cast<std::uint32_t>(std::ceil(ratio)) + 2;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double lo = i * ratio;
    const double hi = std::min<double>(in, (i + 1) * ratio);
    const auto first = static_cast<std::uint32_t>(std::floor(lo));
    std::uint32_t n = 0;
    for (std::uint32_t j = first; j < in && j < hi && n < t.stride; ++j, ++n) {
      const double cover = std::min<double>(j + 1, hi) - std::max<double>(j, lo);
      t.weights[i * t.stride + n] = static_cast<float>(cover / (hi - lo));
    }
    t.start[i] = first;
    t.count[i] = n;
  }
  return t;
}

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter f) {
  if (f == Filter::Area) return area_taps(in, out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double radius = support(f) * scale;
  Taps t;
  t.stride = static_cast<std::uint32_t>(std::ceil(radius)) * 2 + 1;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - radius)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + radius)));
    std::vector<double> w;
    double sum = 0;
    for (std::int64_t j = lo; j < hi && w.size() < t.stride; ++j) {
      const double v = kernel(f, (j + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    t.start[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(w.size());
    for (std::size_t k = 0; k < w.size(); ++k)
      t.weights[i * t.stride + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return t;
}

// The taps depend on the sizes and the filter alone, and a run of thumbnails
// asks for the same few again and again: each thread keeps the last ones it made.
std::shared_ptr<const Taps> taps_for(std::uint32_t in, std::uint32_t out, Filter f) {
  struct Made {
    std::uint32_t in = 0, out = 0;
    Filter filter = Filter::Triangle;
    std::shared_ptr<const Taps> taps;
  };
  constexpr std::size_t kKept = 4;
  thread_local std::array<Made, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Made& m : kept)
    if (m.taps && m.in == in && m.out == out && m.filter == f) return m.taps;
  auto taps = std::make_shared<const Taps>(make_taps(in, out, f));
  kept[next++ % kKept] = Made{in, out, f, taps};
  return taps;
}

// From this many source pixels on, the passes run on the background pool.
constexpr std::uint64_t kSplitPixels = 1'000'000;

using Lanes = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// The columns [from, length) of a vertical row, one at a time.
void vertical_tail(const std::uint8_t* top, std::size_t stride, std::size_t from, std::size_t length, const float* w,
                   std::uint32_t count, float* out) {
  for (std::size_t i = from; i < length; ++i) {
    float v = w[0] * top[i];
    for (std::uint32_t k = 1; k < count; ++k) v += w[k] * top[k * stride + i];
    out[i] = v;
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256 floats_of(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Blocks of 32 columns, each summed over every tap in registers before it is
// stored: the same operations on each value as a pass over the row per tap.
__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* top, std::size_t stride,
                                                        std::size_t length, const float* w, std::uint32_t count,
                                                        float* out) {
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256 w0 = _mm256_set1_ps(w[0]);
    __m256 a0 = _mm256_mul_ps(w0, floats_of(top + i)), a1 = _mm256_mul_ps(w0, floats_of(top + i + 8)),
           a2 = _mm256_mul_ps(w0, floats_of(top + i + 16)), a3 = _mm256_mul_ps(w0, floats_of(top + i + 24));
    const std::uint8_t* in = top + i;
    for (std::uint32_t k = 1; k < count; ++k) {
      in += stride;
      const __m256 wk = _mm256_set1_ps(w[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, floats_of(in)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, floats_of(in + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, floats_of(in + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, floats_of(in + 24)));
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  vertical_tail(top, stride, i, length, w, count, out);
}

// Without AVX2: a pass over the row per tap.
void vertical_row_by_taps(const std::uint8_t* top, std::size_t stride, std::size_t length, const float* w,
                          std::uint32_t count, float* out) {
  for (std::size_t i = 0; i < length; ++i) out[i] = w[0] * top[i];
  for (std::uint32_t k = 1; k < count; ++k) {
    const std::uint8_t* in = top + k * stride;
    const float wk = w[k];
    for (std::size_t i = 0; i < length; ++i) out[i] += wk * in[i];
  }
}

// One output row of the vertical pass: `length` floats of a source row of
// `stride` bytes (the columns the horizontal pass reads), each the sum of its
// taps in tap order. The first tap sets the value (a sum from 0 + w x would
// differ only in the sign of a zero, which rounds to the same byte), then each
// further tap adds its product, in single precision without fused operations.
void vertical_row(const std::uint8_t* pixels, std::size_t stride, std::size_t length, const float* w,
                  std::uint32_t start, std::uint32_t count, float* out) {
  if (count == 0) {
    std::fill(out, out + length, 0.0f);
    return;
  }
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::uint8_t* top = pixels + static_cast<std::size_t>(start) * stride;
  if (avx2) vertical_row_avx2(top, stride, length, w, count, out);
  else vertical_row_by_taps(top, stride, length, w, count, out);
}

// Four channels rounded to the nearest byte: clamped to 0..255 first (a NaN
// becomes 0), then v + 0.5 in double, which is exact for every float in range,
// truncated.
void store_bytes(Lanes v, std::uint8_t* out) {
  const Lanes zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
  v = v > zero ? v : zero;
  v = v < top ? v : top;
  const Ints4 n = __builtin_convertvector(__builtin_convertvector(v, Doubles4) + 0.5, Ints4);
  for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(n[c]);
}

// The horizontal pass of output columns [first, first + width) of one row, the
// four channels of a pixel side by side. Four pixels are summed at once, each
// in its own accumulator and in tap order; a pixel with fewer taps than the
// others of its four adds zero-weighted ones, which leave its sum as it is.
// `row` has room for the widest tap past its end.
void horizontal_row_by_fours(const float* row, const Taps& tx, std::uint32_t first, std::uint32_t width, std::uint8_t* out) {
  std::uint32_t x = first;
  const std::uint32_t end = first + width;
  for (; x + 4 <= end; x += 4) {
    const std::uint32_t n = std::max({tx.count[x], tx.count[x + 1], tx.count[x + 2], tx.count[x + 3]});
    const float* w0 = tx.weights.data() + static_cast<std::size_t>(x) * tx.stride;
    const float* w1 = w0 + tx.stride;
    const float* w2 = w1 + tx.stride;
    const float* w3 = w2 + tx.stride;
    const float* p0 = row + static_cast<std::size_t>(tx.start[x]) * 4;
    const float* p1 = row + static_cast<std::size_t>(tx.start[x + 1]) * 4;
    const float* p2 = row + static_cast<std::size_t>(tx.start[x + 2]) * 4;
    const float* p3 = row + static_cast<std::size_t>(tx.start[x + 3]) * 4;
    Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t k = 0; k < n; ++k) {
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, p0 + 4 * k, sizeof v0);
      std::memcpy(&v1, p1 + 4 * k, sizeof v1);
      std::memcpy(&v2, p2 + 4 * k, sizeof v2);
      std::memcpy(&v3, p3 + 4 * k, sizeof v3);
      a0 += w0[k] * v0;
      a1 += w1[k] * v1;
      a2 += w2[k] * v2;
      a3 += w3[k] * v3;
    }
    std::uint8_t* o = out + static_cast<std::size_t>(x - first) * 4;
    store_bytes(a0, o);
    store_bytes(a1, o + 4);
    store_bytes(a2, o + 8);
    store_bytes(a3, o + 12);
  }
  for (; x < end; ++x) {
    Lanes acc = {0, 0, 0, 0};
    const float* w = tx.weights.data() + static_cast<std::size_t>(x) * tx.stride;
    const float* p = row + static_cast<std::size_t>(tx.start[x]) * 4;
    for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 4) {
      Lanes v;
      std::memcpy(&v, p, sizeof v);
      acc += w[k] * v;
    }
    store_bytes(acc, out + static_cast<std::size_t>(x - first) * 4);
  }
}

// The weights of tap k of pixels `lo` and lo + 1 of a run, each over its four lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 pair_weights(const float* w, std::size_t stride,
                                                                          std::size_t lo, std::uint32_t k) {
  return _mm256_set_m128(_mm_broadcast_ss(w + (lo + 1) * stride + k), _mm_broadcast_ss(w + lo * stride + k));
}

// Two pixels' sums as store_bytes rounds them: clamped to 0..255 (max and min
// give their second operand for a NaN), then v + 0.5 in double, truncated.
__attribute__((target("avx2"), always_inline)) inline void pair_ints(__m256 v, __m128i& lo, __m128i& hi) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256d half = _mm256_set1_pd(0.5);
  lo = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c)), half));
  hi = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c, 1)), half));
}

// Eight pixels at once, two to a register and each in its own lanes, every
// one summed in tap order as horizontal_row_by_fours sums it (a pixel with
// fewer taps than the others of its eight adds zero-weighted ones); the
// remaining columns go there.
__attribute__((target("avx2"))) void horizontal_row_avx2(const float* row, const Taps& tx, std::uint32_t first,
                                                          std::uint32_t width, std::uint8_t* out) {
  std::uint32_t x = first;
  const std::uint32_t end = first + width;
  const __m256 zero = _mm256_setzero_ps();
  const std::size_t stride = tx.stride;
  for (; x + 8 <= end; x += 8) {
    const std::uint32_t* count = tx.count.data() + x;
    const std::uint32_t n = std::max({count[0], count[1], count[2], count[3], count[4], count[5], count[6], count[7]});
    const float* w = tx.weights.data() + static_cast<std::size_t>(x) * stride;
    const std::uint32_t* start = tx.start.data() + x;
    const float* p0 = row + static_cast<std::size_t>(start[0]) * 4;
    const float* p1 = row + static_cast<std::size_t>(start[1]) * 4;
    const float* p2 = row + static_cast<std::size_t>(start[2]) * 4;
    const float* p3 = row + static_cast<std::size_t>(start[3]) * 4;
    const float* p4 = row + static_cast<std::size_t>(start[4]) * 4;
    const float* p5 = row + static_cast<std::size_t>(start[5]) * 4;
    const float* p6 = row + static_cast<std::size_t>(start[6]) * 4;
    const float* p7 = row + static_cast<std::size_t>(start[7]) * 4;
    __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::size_t at = 4 * static_cast<std::size_t>(k);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(pair_weights(w, stride, 0, k), _mm256_loadu2_m128(p1 + at, p0 + at)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(pair_weights(w, stride, 2, k), _mm256_loadu2_m128(p3 + at, p2 + at)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(pair_weights(w, stride, 4, k), _mm256_loadu2_m128(p5 + at, p4 + at)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(pair_weights(w, stride, 6, k), _mm256_loadu2_m128(p7 + at, p6 + at)));
    }
    __m128i n0, n1, n2, n3, n4, n5, n6, n7;
    pair_ints(a0, n0, n1);
    pair_ints(a1, n2, n3);
    pair_ints(a2, n4, n5);
    pair_ints(a3, n6, n7);
    std::uint8_t* o = out + static_cast<std::size_t>(x - first) * 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_packus_epi16(_mm_packus_epi32(n0, n1), _mm_packus_epi32(n2, n3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16),
                     _mm_packus_epi16(_mm_packus_epi32(n4, n5), _mm_packus_epi32(n6, n7)));
  }
  if (x < end) horizontal_row_by_fours(row, tx, x, end - x, out + static_cast<std::size_t>(x - first) * 4);
}

// The horizontal pass of output columns [first, first + width) of one row into
// `out`; `row` has room for the widest tap past its end.
void horizontal_row(const float* row, const Taps& tx, std::uint32_t first, std::uint32_t width, std::uint8_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) horizontal_row_avx2(row, tx, first, width, out);
  else horizontal_row_by_fours(row, tx, first, width, out);
}

}  // namespace

RgbaImage resize(const RgbaImage& src, std::uint32_t width, std::uint32_t height, Filter filter, RowPool pool) {
  return resize_window(src, width, height, filter, {0, 0, width, height}, pool);
}

RgbaImage resize_window(const RgbaImage& src, std::uint32_t width, std::uint32_t height, Filter filter,
                        Window window, RowPool pool) {
  VORNELIC_ASSERT(width > 0 && height > 0 && src.width > 0 && src.height > 0, "resize of an empty image");
  VORNELIC_ASSERT(window.width > 0 && window.height > 0 && window.x <= width - window.width &&
                      window.y <= height - window.height,
                  "a resize window within the resized image");
  const auto x_taps = taps_for(src.width, width, filter), y_taps = taps_for(src.height, height, filter);
  const Taps& tx = *x_taps;
  const Taps& ty = *y_taps;
  // A large image's rows are shared out over a pool; a small one
  // costs less than the hand-over would.
  const bool split = static_cast<std::uint64_t>(src.width) * src.height >= kSplitPixels;
  const std::size_t src_stride = static_cast<std::size_t>(src.width) * 4;
  const std::size_t out_stride = static_cast<std::size_t>(window.width) * 4;
  RgbaImage dst{window.width, window.height, util::pixel_buffers::take(out_stride * window.height)};
  // The source columns the window's taps reach: the vertical pass needs no other.
  std::size_t first = src.width, last = 0;
  for (std::uint32_t x = window.x; x < window.x + window.width; ++x) {
    first = std::min<std::size_t>(first, tx.start[x]);
    last = std::max<std::size_t>(last, static_cast<std::size_t>(tx.start[x]) + tx.count[x]);
  }
  if (first > last) first = last;
  // Row by row, vertically into one row of floats and from it horizontally: the
  // same sums as two whole passes, without an intermediate image.
  const auto body = [&](std::size_t begin, std::size_t end) {
    // Zeros past the row's end for the zero-weighted taps of its last pixels.
    std::vector<float> mid(src_stride + static_cast<std::size_t>(tx.stride) * 4);
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t y = window.y + r;
      vertical_row(src.pixels.data() + first * 4, src_stride, (last - first) * 4, ty.weights.data() + y * ty.stride,
                   ty.start[y], ty.count[y], mid.data() + first * 4);
      horizontal_row(mid.data(), tx, window.x, window.width, dst.pixels.data() + r * out_stride);
    }
  };
  if (!split) body(0, window.height);
  else if (pool == RowPool::foreground) compute::foreground_parallel_for(window.height, body);
  else compute::background_parallel_for(window.height, body);
  return dst;
}

PixelSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const std::uint64_t longer = std::max(width, height);
  if (longer <= edge) return {width, height};
  const auto side = [&](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, edge * v / longer));
  };
  return {side(width), side(height)};
}

}  // namespace vornelic::thumb_cache
