#pragma once
// JPEG XL through libjxl: the first frame as 8-bit RGBA, in stored orientation.
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_jxl(Bytes bytes);

}  // namespace vornelic::thumb_cache
