#include "core/thumb_cache/ico_codec.h"

#include <string>

#include "core/thumb_cache/bmp_codec.h"
#include "core/thumb_cache/png_codec.h"

namespace vornelic::thumb_cache {
namespace {

std::uint32_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

}  // namespace

Result<RgbaImage, ImageError> decode_ico(Bytes bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || (le16(bytes, 2) != 1 && le16(bytes, 2) != 2))
    return fail(ImageError{"ICO: not an icon file"});
  const std::uint32_t count = le16(bytes, 4);
  if (count == 0) return fail(ImageError{"ICO: the icon has no images"});
  if (6 + 16ull * count > bytes.size()) return fail(ImageError{"ICO: truncated directory"});

  // The largest entry, then the deepest colour; a 0 in the directory means 256.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  std::uint32_t best_bpp = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t w = static_cast<std::uint8_t>(bytes[e]) ? static_cast<std::uint8_t>(bytes[e]) : 256;
    const std::uint32_t h = static_cast<std::uint8_t>(bytes[e + 1]) ? static_cast<std::uint8_t>(bytes[e + 1]) : 256;
    const std::uint32_t bpp = le16(bytes, e + 6);
    const std::uint64_t area = static_cast<std::uint64_t>(w) * h;
    if (i == 0 || area > best_area || (area == best_area && bpp > best_bpp)) {
      best = e;
      best_area = area;
      best_bpp = bpp;
    }
  }
  const std::uint64_t length = le32(bytes, best + 8), offset = le32(bytes, best + 12);
  if (offset >= bytes.size() || length == 0 || offset + length > bytes.size())
    return fail(ImageError{"ICO: the image data lies outside the file"});
  const Bytes entry = bytes.substr(offset, length);
  if (entry.substr(0, 8) == "\x89PNG\r\n\x1A\n") return decode_png(entry);
  return decode_ico_dib(entry);
}

}  // namespace vornelic::thumb_cache
