#pragma once
// BMP and the DIB bitmaps inside ICO files: a small decoder of our own
// (uncompressed 1 to 32 bits, bit fields, RLE4 and RLE8).
#include <cstddef>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_bmp(Bytes bytes);

// A DIB as stored in an ICO entry: header, palette, colour bitmap of half the
// declared height, then the 1-bit transparency mask.
[[nodiscard]] Result<RgbaImage, ImageError> decode_ico_dib(Bytes dib);

}  // namespace vornelic::thumb_cache
