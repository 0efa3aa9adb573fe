#include "core/util/orientation.h"

#include <cstring>

namespace vornelic::util {

bool orientation_swaps_axes(std::int64_t orientation) { return orientation >= 5 && orientation <= 8; }

RgbaImage orient_pixels(RgbaImage image, std::uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t w = image.width, h = image.height;
  const bool swap = orientation_swaps_axes(orientation);
  RgbaImage out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.pixels.resize(w * h * 4);
  const std::size_t ow = out.width;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t nx = x, ny = y;
      switch (orientation) {
        case 2: nx = w - 1 - x; break;
        case 3: nx = w - 1 - x; ny = h - 1 - y; break;
        case 4: ny = h - 1 - y; break;
        case 5: nx = y; ny = x; break;
        case 6: nx = h - 1 - y; ny = x; break;
        case 7: nx = h - 1 - y; ny = w - 1 - x; break;
        case 8: nx = y; ny = w - 1 - x; break;
      }
      std::memcpy(&out.pixels[(ny * ow + nx) * 4], &image.pixels[(y * w + x) * 4], 4);
    }
  }
  return out;
}

}  // namespace vornelic::util
