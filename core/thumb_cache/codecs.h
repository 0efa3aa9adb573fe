#pragma once
// The image codecs: the format guessed from the content alone, then decoded to
// RGBA within the 512 MiB limit. JPEG, PNG, GIF, BMP, ICO, TIFF and WebP.
#include <optional>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

enum class ImageFormat { Jpeg, Png, Gif, Bmp, Ico, Tiff, WebP };

std::optional<ImageFormat> guess_image_format(Bytes bytes);

// Guesses the format and decodes; an unrecognised format is an ImageError too.
[[nodiscard]] Result<RgbaImage, ImageError> decode_image(Bytes bytes);

}  // namespace vornelic::thumb_cache
