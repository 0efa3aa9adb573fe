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
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (is_jpeg_signature(b)) return ImageFormat::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  if (is_webp_signature(b)) return ImageFormat::WebP;
  if (starts(std::string_view("II*\x00", 4)) || starts(std::string_view("MM\x00*", 4))) return ImageFormat::Tiff;
  if (starts("BM")) return ImageFormat::Bmp;
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return ImageFormat::Ico;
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
  return fail(ImageError{"the image format could not be determined"});
}

}  // namespace vornelic::thumb_cache
