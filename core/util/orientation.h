#pragma once
// EXIF orientation: the one rule for turning stored pixels upright and for
// telling whether the upright image has its width and height swapped.
//
//   1 as stored            5 transpose: (x, y) -> (y, x)
//   2 mirror left-right    6 rotate 90 clockwise: (x, y) -> (h-1-y, x)
//   3 rotate 180           7 transverse: (x, y) -> (h-1-y, w-1-x)
//   4 mirror top-bottom    8 rotate 90 counter-clockwise: (x, y) -> (y, w-1-x)
// Any other value (0, 9 and above) leaves the image as it is.
#include <cstdint>

#include "core/util/rgba_image.h"

namespace vornelic::util {

// True for 5 to 8, whose upright image is h x w.
bool orientation_swaps_axes(std::int64_t orientation);

// The image turned upright; an orientation outside 2-8 returns it unchanged.
RgbaImage orient_pixels(RgbaImage image, std::uint32_t orientation);

}  // namespace vornelic::util
