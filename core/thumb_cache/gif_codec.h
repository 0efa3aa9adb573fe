#pragma once
// GIF through giflib: the first frame, drawn at its place on the logical screen
// (transparent elsewhere).
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_gif(Bytes bytes);

}  // namespace vornelic::thumb_cache
