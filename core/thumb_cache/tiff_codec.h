#pragma once
// TIFF through libtiff's RGBA interface: the first directory, rows in stored order
// (the Orientation tag is left to the callers), straight alpha.
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_tiff(Bytes bytes);

}  // namespace vornelic::thumb_cache
