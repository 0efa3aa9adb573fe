/*
 * Sends encoded image bytes to one of seven codecs. guess_image_format runs the signature tests in
 * a fixed order and the first match decides; decode_image switches on that answer, passes the
 * whole buffer on and returns the codec's result as it is. No second codec is tried when the
 * chosen one fails.
 */
#include "core/thumb_cache/codecs.h"

#include "core/thumb_cache/bmp_codec.h"
#include "core/thumb_cache/gif_codec.h"
#include "core/thumb_cache/ico_codec.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/png_codec.h"
#include "core/thumb_cache/sniff.h"
#include "core/thumb_cache/tiff_codec.h"
#include "core/thumb_cache/webp_codec.h"

namespace vornelic::thumb_cache {

std::optional<ImageFormat> guess_image_format(Bytes b) {
  if (is_png_signature(b)) return ImageFormat::Png;
  if (is_jpeg_signature(b)) return ImageFormat::Jpeg;
  if (is_gif_signature(b)) return ImageFormat::Gif;
  if (is_webp_signature(b)) return ImageFormat::WebP;
  if (is_tiff_signature(b)) return ImageFormat::Tiff;
  // Only "BM": the decoder itself says whether the rest is a bitmap header.
  if (b.substr(0, 2) == "BM") return ImageFormat::Bmp;
  if (is_ico_signature(b)) return ImageFormat::Ico;
  return std::nullopt;
}

Result<RgbaImage, ImageError> decode_image(Bytes bytes) {
  const auto format = guess_image_format(bytes);
  if (!format) return fail(ImageError{"the image format could not be determined"});
  switch (*format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Gif: return decode_gif(bytes);
    case ImageFormat::Bmp: return decode_bmp(bytes);
    case ImageFormat::Ico: return decode_ico(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::WebP: return decode_webp(bytes);
  }
  // Every enumerator returns above, so this covers only a value outside them. A new format needs a
  // signature test in guess_image_format as well as a case here.
  return fail(ImageError{"the image format could not be determined"});
}

}  // namespace vornelic::thumb_cache
