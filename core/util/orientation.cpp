/*
 * Builds the upright image by walking the output pixels and computing, for each, the stored pixel
 * it comes from. orient_pixels sizes the output, picks the orient_into instance for the
 * orientation and recycles the input buffer; source_of holds the coordinate rule. The input must
 * hold width * height * 4 bytes, since nothing here checks it.
 */
#include "core/util/orientation.h"

#include <algorithm>
#include <cstring>

#include "core/util/pixel_buffers.h"

namespace vornelic::util {

bool orientation_swaps_axes(std::int64_t orientation) { return orientation >= 5 && orientation <= 8; }

namespace {

// Where output pixel (ox, oy) is read from, for orientation O of a w x h source.
template <std::uint32_t O>
std::size_t source_of(std::size_t ox, std::size_t oy, std::size_t w, std::size_t h) {
  // This is the inverse of the mapping listed in the header, from output back to source. For
  // orientation 6 with w = 3 and h = 2, output (0, 0) reads x = 0, y = 1, the bottom-left pixel,
  // at byte (1 * 3 + 0) * 4 = 12.
  std::size_t x = ox, y = oy;
  if constexpr (O == 2) x = w - 1 - ox;
  if constexpr (O == 3) x = w - 1 - ox, y = h - 1 - oy;
  if constexpr (O == 4) y = h - 1 - oy;
  if constexpr (O == 5) x = oy, y = ox;
  if constexpr (O == 6) x = oy, y = h - 1 - ox;
  if constexpr (O == 7) x = w - 1 - oy, y = h - 1 - ox;
  if constexpr (O == 8) x = w - 1 - oy, y = ox;
  return (y * w + x) * 4;
}

// Output rows are walked in square tiles, so that the source columns a turned
// image reads from stay in the cache.
template <std::uint32_t O>
void orient_into(const std::uint8_t* in, std::size_t w, std::size_t h, std::uint8_t* out) {
  const bool swap = O >= 5;
  const std::size_t ow = swap ? h : w, oh = swap ? w : h;
  // Without a swap a source row is read along its length, so one huge tile gives a plain
  // row-by-row walk; only swapped axes need the 32 x 32 tiles.
  constexpr std::size_t kTile = swap ? 32 : 1 << 30;
  for (std::size_t ty = 0; ty < oh; ty += kTile) {
    const std::size_t y_end = std::min(oh, ty + kTile);
    for (std::size_t tx = 0; tx < ow; tx += kTile) {
      const std::size_t x_end = std::min(ow, tx + kTile);
      for (std::size_t oy = ty; oy < y_end; ++oy) {
        std::uint8_t* row = out + oy * ow * 4;
        for (std::size_t ox = tx; ox < x_end; ++ox) std::memcpy(row + ox * 4, in + source_of<O>(ox, oy, w, h), 4);
      }
    }
  }
}

}  // namespace

RgbaImage orient_pixels(RgbaImage image, std::uint32_t orientation) {
  // Returning here keeps the original buffer and guarantees that the switch below matches a case.
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t w = image.width, h = image.height;
  const bool swap = orientation_swaps_axes(orientation);
  RgbaImage out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.pixels = pixel_buffers::take(w * h * 4);
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  // The switch turns the run-time value into a template argument, so the choice of formula is not
  // repeated for each pixel.
  switch (orientation) {
    case 2: orient_into<2>(in, w, h, dst); break;
    case 3: orient_into<3>(in, w, h, dst); break;
    case 4: orient_into<4>(in, w, h, dst); break;
    case 5: orient_into<5>(in, w, h, dst); break;
    case 6: orient_into<6>(in, w, h, dst); break;
    case 7: orient_into<7>(in, w, h, dst); break;
    case 8: orient_into<8>(in, w, h, dst); break;
  }
  // The input can be given back only now, because `in` points into it until the last pixel is
  // copied.
  pixel_buffers::give(std::move(image.pixels));
  return out;
}

}  // namespace vornelic::util
