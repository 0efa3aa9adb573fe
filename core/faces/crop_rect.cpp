/*
 * Turns a face box given in fractions into whole pixels: crop_rect stays in doubles until the
 * square is placed and then rounds, while crop_decode_edge tells how large a decode such a crop
 * needs.
 */
#include "core/faces/crop_rect.h"

#include <algorithm>
#include <cmath>

#include "core/faces/detection.h"

namespace vornelic::faces {

CropRect crop_rect(double x, double y, double w, double h, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const double W = width, H = height;
  const double shorter = std::min(W, H);
  const double ww = w * W, hh = h * H;
  // On a 1000x800 image a centred box of 0.1 by 0.1 spans 100 by 80 pixels, so the side is 200,
  // left 400 and top 300. One NaN side yields to the other; two fall back to the shorter edge.
  double side = std::ceil(2 * (std::isnan(ww) ? hh : std::fmax(ww, hh)));
  side = std::isnan(side) ? shorter : std::min(side, shorter);
  side = std::max(side, 1.0);
  const auto place = [side](double centre, double extent) {
    double v = centre - side * 0.5;
    v = std::isnan(v) ? extent - side : std::min(v, extent - side);
    return std::max(v, 0.0);
  };
  const double left = place((x + w * 0.5) * W, W);
  const double top = place((y + h * 0.5) * H, H);
  const std::uint32_t l = round_to_u32(left), t = round_to_u32(top), s = round_to_u32(side);
  const std::uint32_t x0 = std::min(l, width), y0 = std::min(t, height);
  return CropRect{x0, y0, std::min(s, width - x0), std::min(s, height - y0)};
}

std::uint32_t crop_decode_edge(double w, double h) {
  const double m = std::min(1.0, 2 * std::fmax(w, h));
  if (!(m > 0)) return 4294967295u;
  const double e = std::ceil(512 / m);
  return e >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(e);
}

}  // namespace vornelic::faces
