#pragma once
// JPEG through libjpeg-turbo's TurboJPEG API: full decodes (RGB, greyscale, CMYK
// and YCCK) and the DCT-scaled decode that analysis and preview paths use.
#include <cstdint>
#include <optional>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_jpeg(Bytes bytes);

// A JPEG decoded at 1/8, 1/4, 1/2 or full size: the smallest DCT scale whose shorter
// side still reaches min(target, shorter side). Nothing for CMYK, for more than 8
// bits per sample and for any failure; the caller then falls back to a full decode.
[[nodiscard]] std::optional<RgbaImage> decode_jpeg_scaled(Bytes bytes, std::uint32_t target);

}  // namespace vornelic::thumb_cache
