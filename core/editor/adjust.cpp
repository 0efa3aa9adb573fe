#include "core/editor/adjust.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/editor/pixel_math.h"

namespace vornelic::editor::adjust {
namespace {

constexpr float kGamma = 2.2f;
constexpr float kInverseGamma = 1.0f / 2.2f;  // 0.45454544 in single precision

// Linearising a byte: 256 values of powf(b / 255, 2.2), the same floats the
// formula gives.
const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = std::pow(static_cast<float>(b) / 255.0f, kGamma);
    return t;
  }();
  return table;
}

float from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

constexpr std::uint32_t kOneBits = 0x3F800000;  // 1.0f; floats in [0, 1] are the bit patterns 0 to this
constexpr int kBucketShift = 15;                // exponent and 8 mantissa bits: a step of 2^-8 relative

// Encoding a linear value without powf per channel. The byte only changes where
// 255 * c^(1/2.2) crosses a half, so the smallest float of each byte (found by
// bisection with powf itself) decides every other; a bucket of the float's top
// bits gives the starting byte. Built against this machine's powf and checked
// around every threshold; where the check fails the direct formula is used.
struct EncodeTable {
  std::array<std::uint32_t, 257> first{};  // first[k]: bits of the smallest float encoding to k (first[256] past 1)
  std::vector<std::uint8_t> bucket;        // the byte at the start of each bucket
  bool exact = false;

  EncodeTable() {
    first[0] = 0;
    for (int k = 1; k < 256; ++k) {
      std::uint32_t lo = first[k - 1], hi = kOneBits;  // encode(hi) = 255 >= k
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (encode_channel_direct(from_bits(mid)) >= k) hi = mid;
        else lo = mid + 1;
      }
      first[k] = lo;
    }
    first[256] = kOneBits + 1;
    bucket.resize((kOneBits >> kBucketShift) + 1);
    for (std::size_t b = 0; b < bucket.size(); ++b) bucket[b] = lookup_slow(static_cast<std::uint32_t>(b << kBucketShift));
    exact = true;
    for (int k = 1; k < 256 && exact; ++k) {
      const std::uint32_t lo = first[k] > 512 ? first[k] - 512 : 0;
      const std::uint32_t hi = std::min(first[k] + 512, kOneBits);
      for (std::uint32_t bits = lo; bits <= hi; ++bits)
        if (lookup(bits) != encode_channel_direct(from_bits(bits))) {
          exact = false;
          break;
        }
    }
  }

  std::uint8_t lookup_slow(std::uint32_t bits) const {
    int k = 0;
    while (k < 255 && bits >= first[k + 1]) ++k;
    return static_cast<std::uint8_t>(k);
  }

  std::uint8_t lookup(std::uint32_t bits) const {
    int k = bucket[bits >> kBucketShift];
    while (bits >= first[k + 1]) ++k;  // first[256] lies past every float in [0, 1]
    return static_cast<std::uint8_t>(k);
  }
};

const EncodeTable& encode_table() {
  static const EncodeTable table;
  return table;
}

// Hue, saturation and value, then back, as the saturation and vibrance step
// defines them.
void saturate(float& r, float& g, float& b, float saturation, float vibrance) {
  const float mx = std::max(r, std::max(g, b));
  const float mn = std::min(r, std::min(g, b));
  const float d = mx - mn;
  float hue = 0.0f;
  if (d < 1e-6f) {
    hue = 0.0f;
  } else if (std::fabs(mx - r) < 1e-6f) {
    hue = std::fmod((g - b) / d, 6.0f) * 60.0f;
  } else if (std::fabs(mx - g) < 1e-6f) {
    hue = ((b - r) / d + 2.0f) * 60.0f;
  } else {
    hue = ((r - g) / d + 4.0f) * 60.0f;
  }
  if (hue < 0.0f) hue += 360.0f;
  const float s = mx > 0.0f ? d / mx : 0.0f;
  const float v = mx;
  float s1 = s;
  if (in_use(saturation)) s1 = std::clamp(s * (1.0f + saturation), 0.0f, 1.0f);
  if (in_use(vibrance)) s1 = std::clamp(s1 + (1.0f - s) * vibrance, 0.0f, 1.0f);
  const float h6 = std::fmod(hue, 360.0f) / 60.0f;
  const float c = v * s1;
  const float x = c * (1.0f - std::fabs(std::fmod(h6, 2.0f) - 1.0f));
  const float m = v - c;
  // Truncated towards zero; negative (or NaN, from infinite values) is sector 0.
  const int sector = h6 >= 6.0f ? 5 : h6 > 0.0f ? static_cast<int>(h6) : 0;
  float rr, gg, bb;
  switch (sector) {
    case 0: rr = c, gg = x, bb = 0; break;
    case 1: rr = x, gg = c, bb = 0; break;
    case 2: rr = 0, gg = c, bb = x; break;
    case 3: rr = 0, gg = x, bb = c; break;
    case 4: rr = x, gg = 0, bb = c; break;
    default: rr = c, gg = 0, bb = x; break;
  }
  r = rr + m;
  g = gg + m;
  b = bb + m;
}

// 3 x 3 unsharp mask clipped at the borders; reads `src`, writes `dst`, rows
// [begin, end).
void sharpen_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height, float amount,
                  std::size_t begin, std::size_t end) {
  for (std::size_t y = begin; y < end; ++y) {
    const std::size_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < height ? y + 1 : height - 1;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < width ? x + 1 : width - 1;
      const float n = static_cast<float>((x1 - x0 + 1) * (y1 - y0 + 1));
      const std::size_t at = (y * width + x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        unsigned sum = 0;
        for (std::size_t yy = y0; yy <= y1; ++yy)
          for (std::size_t xx = x0; xx <= x1; ++xx) sum += src[(yy * width + xx) * 4 + ch];
        const float mean = static_cast<float>(sum) / n;
        const float v = src[at + ch];
        dst[at + ch] = to_byte(v + (v - mean) * amount);
      }
      dst[at + 3] = src[at + 3];
    }
  }
}

}  // namespace

bool any_in_use(const Adjust& a) {
  for (float v : {a.exposure, a.highlights, a.shadows, a.contrast, a.brightness, a.saturation, a.vibrance, a.warmth,
                  a.tint, a.sharpness})
    if (in_use(v)) return true;
  return false;
}

std::uint8_t encode_channel_direct(float c) {
  return to_byte(std::pow(clamp01(c), kInverseGamma) * 255.0f);
}

std::uint8_t encode_channel(float c) {
  const EncodeTable& t = encode_table();
  if (!t.exact) return encode_channel_direct(c);
  const float v = clamp01(c);
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return t.lookup(bits);
}

void adjust_pixels(std::span<std::uint8_t> pixels, const Adjust& a) {
  const auto& lin = linear_table();
  const EncodeTable& enc = encode_table();
  const float e = std::pow(2.0f, a.exposure);  // once per row piece
  const bool exposure = in_use(a.exposure), highlights = in_use(a.highlights), shadows = in_use(a.shadows),
             contrast = in_use(a.contrast), brightness = in_use(a.brightness),
             colour = in_use(a.saturation) || in_use(a.vibrance), warmth = in_use(a.warmth), tint = in_use(a.tint);
  const auto encode = [&](float c) -> std::uint8_t {
    if (!enc.exact) return encode_channel_direct(c);
    const float v = clamp01(c);
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return enc.lookup(bits);
  };
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    float ch[3] = {lin[pixels[i]], lin[pixels[i + 1]], lin[pixels[i + 2]]};
    for (float& c : ch) {
      if (exposure) c = c * e;
      if (highlights) {
        const float z = std::clamp(2.0f * (c - 0.5f), 0.0f, 1.0f);
        c = c + (3.0f - 2.0f * z) * (z * z) * a.highlights * (1.0f - c);
      }
      if (shadows) {
        const float y = std::clamp(2.0f * c, 0.0f, 1.0f);
        c = c + (1.0f - (3.0f - 2.0f * y) * (y * y)) * a.shadows * c;
      }
      if (contrast) c = (c - 0.5f) * (1.0f + a.contrast) + 0.5f;
      if (brightness) c = c + 0.5f * a.brightness;
    }
    if (colour) saturate(ch[0], ch[1], ch[2], a.saturation, a.vibrance);
    if (warmth) {
      ch[0] = ch[0] + 0.1f * a.warmth;
      ch[2] = ch[2] - 0.1f * a.warmth;
    }
    if (tint) ch[1] = ch[1] + 0.1f * a.tint;
    pixels[i] = encode(ch[0]);
    pixels[i + 1] = encode(ch[1]);
    pixels[i + 2] = encode(ch[2]);
  }
}

util::RgbaImage apply_adjust(util::RgbaImage image, const Adjust& a) {
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  if (row_bytes == 0 || image.height == 0) return image;
  std::uint8_t* data = image.pixels.data();
  compute::foreground_parallel_for(image.height, [&](std::size_t begin, std::size_t end) {
    adjust_pixels(std::span<std::uint8_t>(data + begin * row_bytes, (end - begin) * row_bytes), a);
  });
  if (in_use(a.sharpness) && image.width >= 3 && image.height >= 3) {
    // Every output pixel sees adjusted, unsharpened neighbours only: reads come
    // from the copy. Rows are independent, so they share out over the pool.
    const std::vector<std::uint8_t> copy = image.pixels;
    compute::foreground_parallel_for(image.height, [&](std::size_t begin, std::size_t end) {
      sharpen_rows(copy.data(), data, image.width, image.height, a.sharpness, begin, end);
    });
  }
  return image;
}

}  // namespace vornelic::editor::adjust
