#pragma once
// WebP through libwebp; an animated file gives its first frame on the canvas
// (through the demux library).
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_webp(Bytes bytes);

}  // namespace vornelic::thumb_cache
