#pragma once
// JPEG through libjpeg(-turbo): full decodes (RGB, greyscale, CMYK and YCCK) and
// the DCT-scaled decode that analysis and preview paths use. Output and libjpeg's
// own working memory are each held to the 512 MiB decode limit.
#include <cstdint>
#include <vector>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

[[nodiscard]] Result<RgbaImage, ImageError> decode_jpeg(Bytes bytes);

// A JPEG decoded at 1/8, 1/4, 1/2 or full size: the smallest DCT scale whose shorter
// side still reaches min(target, shorter side). An error for CMYK, for more than 8
// bits per sample and for any failure; the caller then falls back to a full decode.
[[nodiscard]] Result<RgbaImage, ImageError> decode_jpeg_scaled(Bytes bytes, std::uint32_t target);
// The same pixels, made faster for a caller that decodes many large files:
// `reuse` lends the storage of the last image (no new pages for every file),
// and `strips` decodes a large single-scan file in strips on the background
// pool.
struct ScaledDecode {
  std::vector<std::uint8_t>* reuse = nullptr;
  bool strips = false;
};
[[nodiscard]] Result<RgbaImage, ImageError> decode_jpeg_scaled(Bytes bytes, std::uint32_t target,
                                                               const ScaledDecode& how);
// A thumbnail's decode: at the smallest DCT scale whose longer side still reaches
// max_edge, resized at once to the size that fitting the full image within
// max_edge gives (a file already within it decodes at full size). The source
// size is the file's. The same errors as decode_jpeg_scaled.
[[nodiscard]] Result<ThumbnailSource, ImageError> decode_jpeg_for_thumbnail(Bytes bytes, std::uint32_t max_edge);

}  // namespace vornelic::thumb_cache
