#pragma once
// PNG through libpng's simplified API (any bit depth and colour type to 8-bit RGBA).
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_png(Bytes bytes);

}  // namespace vornelic::thumb_cache
