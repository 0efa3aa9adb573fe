#pragma once
// ICO: the largest image of the icon directory (PNG or DIB entry).
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_ico(Bytes bytes);

}  // namespace vornelic::thumb_cache
