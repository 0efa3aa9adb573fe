/*
 * Reads an icon's directory, chooses one entry and passes its bytes to the PNG or DIB decoder.
 * Only the chosen entry's range is checked against the file, and if it is damaged the decode fails
 * without trying another.
 */
#include "core/thumb_cache/ico_codec.h"

#include <string>

#include "core/thumb_cache/bmp_codec.h"
#include "core/thumb_cache/png_codec.h"
#include "core/util/byte_reader.h"

namespace vornelic::thumb_cache {

Result<RgbaImage, ImageError> decode_ico(Bytes bytes) {
  const util::ByteReader r(bytes);
  // A readable count at offset 4 means the two fields before it were readable too, so they can be
  // dereferenced once count is tested.
  const auto reserved = r.le16(0), type = r.le16(2), count = r.le16(4);
  if (!count || *reserved != 0 || (*type != 1 && *type != 2)) return fail(ImageError{"ICO: not an icon file"});
  if (*count == 0) return fail(ImageError{"ICO: the icon has no images"});
  if (!r.has(6, 16ull * *count)) return fail(ImageError{"ICO: truncated directory"});

  // The largest entry, then the deepest colour; a 0 in the directory means 256.
  // Every entry lies inside the directory checked above.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  std::uint32_t best_bpp = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t w = r.u8(e).value_or(0), h = r.u8(e + 1).value_or(0);
    const std::uint32_t bpp = r.le16(e + 6).value_or(0);
    const std::uint64_t area = std::uint64_t{w ? w : 256} * (h ? h : 256);
    // Entries of 32x32 at 8 bits, 0x0 at 8 and 0x0 at 32 have areas 1024, 65536 and 65536: the
    // second wins by area, the third by depth. A full tie keeps the earlier entry.
    if (i == 0 || area > best_area || (area == best_area && bpp > best_bpp)) {
      best = e;
      best_area = area;
      best_bpp = bpp;
    }
  }
  const std::uint64_t length = r.le32(best + 8).value_or(0), offset = r.le32(best + 12).value_or(0);
  const auto entry = r.slice(offset, length);
  if (!entry || length == 0 || offset >= bytes.size()) return fail(ImageError{"ICO: the image data lies outside the file"});
  if (entry->substr(0, 8) == "\x89PNG\r\n\x1A\n") return decode_png(*entry);
  return decode_ico_dib(*entry);
}

}  // namespace vornelic::thumb_cache
