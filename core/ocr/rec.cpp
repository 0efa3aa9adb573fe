/*
 * Prepares a detected text line for recognition and parses the recogniser's character list. The
 * crop works backwards: for each pixel of the upright output it computes a place in the photo and
 * blends the four pixels around it, so the output has no holes. Preprocessing then scales the line
 * to the fixed height, pads a narrow one on the right and splits the colours into planes of
 * floats.
 */
#include "core/ocr/rec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thumb_cache/resample.h"

namespace vornelic::ocr::rec {
namespace {

// Rounded half away from zero, saturated into u32 (NaN and negatives to 0).
std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Maps a point of the upright crop to the photo, through the perspective coefficients or, when
// `perspective` is false, through the bounding-box scale.
struct Transform {
  // x = (a u + b v + c) / (g u + h v + 1), y = (d u + e v + f) / (g u + h v + 1)
  double k[8] = {};
  bool perspective = false;
  double min_x = 0, min_y = 0, step_x = 0, step_y = 0;  // the bounding-box fit

  void map(double u, double v, double& x, double& y) const {
    if (!perspective) {
      x = min_x + u * step_x;
      y = min_y + v * step_y;
      return;
    }
    const double den = k[6] * u + k[7] * v + 1;
    x = (k[0] * u + k[1] * v + k[2]) / den;
    y = (k[3] * u + k[4] * v + k[5]) / den;
  }
};

// Solves the eight equations of the four correspondences by Gaussian
// elimination with partial pivoting; a pivot below 1e-9 (a degenerate quad)
// falls back to the axis-aligned fit of the quad's bounding box.
Transform solve(const std::array<float, 8>& q, std::uint32_t W, std::uint32_t H) {
  const double dst[4][2] = {{0, 0}, {static_cast<double>(W), 0}, {static_cast<double>(W), static_cast<double>(H)},
                            {0, static_cast<double>(H)}};
  double m[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double u = dst[i][0], v = dst[i][1];
    const double x = q[static_cast<std::size_t>(i) * 2], y = q[static_cast<std::size_t>(i) * 2 + 1];
    double* rx = m[i * 2];
    double* ry = m[i * 2 + 1];
    // Multiplying the x formula out gives a u + b v + c - g u x - h v x = x, which is linear in
    // the unknowns; y gives the second row. Column 8 holds the right-hand side.
    rx[0] = u, rx[1] = v, rx[2] = 1, rx[6] = -u * x, rx[7] = -v * x, rx[8] = x;
    ry[3] = u, ry[4] = v, ry[5] = 1, ry[6] = -u * y, ry[7] = -v * y, ry[8] = y;
  }
  Transform t;
  bool singular = false;
  for (int col = 0; col < 8 && !singular; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    // Negated so that a NaN pivot also takes the fallback.
    if (!(std::fabs(m[pivot][col]) >= 1e-9)) {
      singular = true;
      break;
    }
    if (pivot != col)
      for (int c = 0; c < 9; ++c) std::swap(m[pivot][c], m[col][c]);
    // Clears the column above as well as below the pivot, which leaves a diagonal matrix; each
    // coefficient is then a single division, with no back substitution.
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      if (f == 0) continue;
      for (int c = col; c < 9; ++c) m[r][c] -= f * m[col][c];
    }
  }
  if (!singular) {
    for (int i = 0; i < 8; ++i) t.k[i] = m[i][8] / m[i][i];
    t.perspective = true;
    return t;
  }
  double min_x = q[0], max_x = q[0], min_y = q[1], max_y = q[1];
  for (std::size_t i = 1; i < 4; ++i) {
    min_x = std::min<double>(min_x, q[i * 2]);
    max_x = std::max<double>(max_x, q[i * 2]);
    min_y = std::min<double>(min_y, q[i * 2 + 1]);
    max_y = std::max<double>(max_y, q[i * 2 + 1]);
  }
  t.min_x = min_x;
  t.min_y = min_y;
  t.step_x = (max_x - min_x) / W;
  t.step_y = (max_y - min_y) / H;
  return t;
}

float side(float ax, float ay, float bx, float by) {
  const float dx = ax - bx, dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

// NaN and negatives to 0, capped at the last index.
double clamp_coord(double v, std::uint32_t size) {
  if (!(v > 0)) return 0;
  return std::min(v, static_cast<double>(size) - 1);
}

}  // namespace

util::RgbaImage crop_quad(const util::RgbaImage& image, const std::array<float, 8>& q) {
  // Each dimension takes the longer of its two opposite edges: a top of 200 and a bottom of 180
  // give W = 200. The minimum of 1 keeps the later divisions by W and H defined.
  const std::uint32_t W = std::max<std::uint32_t>(
      1, round_to_u32(std::max(side(q[0], q[1], q[2], q[3]), side(q[6], q[7], q[4], q[5]))));
  const std::uint32_t H = std::max<std::uint32_t>(
      1, round_to_u32(std::max(side(q[0], q[1], q[6], q[7]), side(q[2], q[3], q[4], q[5]))));
  const Transform t = solve(q, W, H);
  util::RgbaImage crop{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4)};
  const std::uint32_t w = image.width, h = image.height;
  for (std::uint32_t oy = 0; oy < H; ++oy) {
    for (std::uint32_t ox = 0; ox < W; ++ox) {
      double sx = 0, sy = 0;
      // Pixel centres sit at half units. In an unscaled crop at the origin, ox = 3 maps to 3.5 and
      // back to index 3 exactly, so nothing is blurred.
      t.map(ox + 0.5, oy + 0.5, sx, sy);
      sx = clamp_coord(sx - 0.5, w);
      sy = clamp_coord(sy - 0.5, h);
      const auto x0 = static_cast<std::uint32_t>(std::floor(sx));
      const auto y0 = static_cast<std::uint32_t>(std::floor(sy));
      // At the last column or row the neighbour is the pixel itself, which keeps the read inside
      // the image.
      const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
      const double fx = sx - x0, fy = sy - y0;
      const std::uint8_t* p00 = image.pixel(x0, y0);
      const std::uint8_t* p10 = image.pixel(x1, y0);
      const std::uint8_t* p01 = image.pixel(x0, y1);
      const std::uint8_t* p11 = image.pixel(x1, y1);
      std::uint8_t* out = crop.pixels.data() + (static_cast<std::size_t>(oy) * W + ox) * 4;
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p10[c] - static_cast<double>(p00[c])) * fx;
        const double bottom = p01[c] + (p11[c] - static_cast<double>(p01[c])) * fx;
        const double v = std::round(top + (bottom - top) * fy);
        out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  // A 40 x 60 crop is exactly 1.5 and is turned into 60 x 40, with crop pixel (39, 0) landing at
  // (0, 0); 40 x 59 stays as it is.
  if (static_cast<float>(H) / static_cast<float>(W) < 1.5f) return crop;
  // A tall crop is a vertical line: turned a quarter anticlockwise it reads left
  // to right. Pixel (x', y') of the result is crop pixel (W - 1 - y', x').
  util::RgbaImage turned{H, W, std::vector<std::uint8_t>(crop.pixels.size())};
  for (std::uint32_t y = 0; y < W; ++y)
    for (std::uint32_t x = 0; x < H; ++x)
      std::copy_n(crop.pixel(W - 1 - y, x), 4, turned.pixels.data() + (static_cast<std::size_t>(y) * H + x) * 4);
  return turned;
}

std::uint32_t target_width(std::uint32_t width, std::uint32_t height) {
  // Keeps the aspect ratio at the new height: 200 x 64 gives 3.125 * 48 = 150. The divisor is at
  // least 1, so a height of 0 does not divide by zero.
  const float tw = std::ceil(static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(height, 1)) *
                             static_cast<float>(kLineHeight));
  std::uint32_t out = 0;
  if (tw > 0) out = tw >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(tw);
  return std::clamp<std::uint32_t>(out, 1, kMaxLineWidth);
}

LineInput preprocess(const util::RgbaImage& line) {
  const std::uint32_t tw = target_width(line.width, line.height);
  util::RgbaImage resized;
  const util::RgbaImage* px = &line;
  if (tw != line.width || line.height != kLineHeight) {
    resized = thumb_cache::resize(line, tw, kLineHeight, thumb_cache::Filter::Triangle);
    px = &resized;
  }
  LineInput in;
  in.tensor_width = std::max(tw, kMinTensorWidth);
  const std::size_t plane = static_cast<std::size_t>(kLineHeight) * in.tensor_width;
  // With tw = 150 the tensor is 320 wide, and columns 150 to 319 keep this 0, the middle of the -1
  // to 1 pixel range.
  in.values.assign(plane * 3, 0.0f);
  constexpr int kChannel[3] = {2, 1, 0};  // planes blue, green, red
  for (std::uint32_t y = 0; y < kLineHeight; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint8_t* p = px->pixel(x, y);
      // Rows lie tensor_width apart, not tw; otherwise a padded line would come out sheared.
      const std::size_t at = static_cast<std::size_t>(y) * in.tensor_width + x;
      for (int c = 0; c < 3; ++c)
        in.values[static_cast<std::size_t>(c) * plane + at] = (static_cast<float>(p[kChannel[c]]) / 255.0f - 0.5f) * 2.0f;
    }
  }
  return in;
}

std::vector<std::string> dictionary_from_metadata(std::string_view text) {
  // Empty lines inside the text stay as entries, so later ones keep their positions. The text
  // "a\r\nb\n" gives "", "a", "b" and " ": the final newline adds no entry.
  std::vector<std::string> dictionary{""};
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    dictionary.emplace_back(line);
    // Without this break, npos + 1 would wrap to 0 and the loop would never advance.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  dictionary.emplace_back(" ");
  return dictionary;
}

}  // namespace vornelic::ocr::rec
