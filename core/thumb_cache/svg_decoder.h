#pragma once
// SVG through librsvg and cairo: a document rasterised so that its longer side
// has a target length, converted from cairo's premultiplied pixels to straight RGBA.
#include <cstdint>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

// max_edge 0: the document's larger side, kept within 1024..4096; otherwise
// min(max_edge, 4096).
[[nodiscard]] Result<RgbaImage, DecodeError> rasterize_svg(Bytes bytes, std::uint32_t max_edge);

}  // namespace vornelic::thumb_cache
