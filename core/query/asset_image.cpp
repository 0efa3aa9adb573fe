/*
 * Reads an asset's original into memory and decodes it to upright pixels. Loading looks up the
 * catalog row, refuses videos and paths that are not plain relative ones, and returns the bytes
 * with the path and orientation that decoding needs. Decoding then works on that value alone,
 * either at full size or, for a JPEG, at a reduced scale first. The two functions that take an id
 * chain both steps and pass a load error through unchanged.
 */
#include "core/query/asset_image.h"

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/orientation.h"
#include "core/thumb_cache/render.h"
#include "core/util/confined.h"
#include "core/util/confined_original.h"
#include "core/util/file_io.h"

namespace vornelic::query::asset_image {
namespace {

}  // namespace

Result<AssetImage, std::string> load_asset_image(library::Library& library, const std::string& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error().display());
  auto st = (*conn)->prepare("SELECT kind, original_path, orientation FROM assets WHERE id = ?1");
  if (!st) return fail(st.error().display());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error().display());
  if (!*row) return fail("asset " + id + " not found");
  // Refused before the file is opened, so a large video is not read just to fail in the decoder.
  if (st->column_text(0) == "video") return fail(std::string("cannot decode a video as an image"));
  const std::string original = st->column_text(1);
  std::uint32_t orientation = 1;
  if (!st->is_null(2)) {
    const std::int64_t value = st->column_int64(2);
    // NULL and values outside 32 bits keep orientation 1: without the check 4294967297 would wrap
    // to 1 and -1 would become 4294967295.
    if (value >= 0 && value <= 0xFFFFFFFF) orientation = static_cast<std::uint32_t>(value);
  }
  // This absolute path serves the messages and the decoder; the file itself is opened from the
  // root and the relative path.
  const auto path = library::paths::resolve_library_path(library.root, original);
  if (!util::is_plain_relative(original))
    return fail("reading " + util::lossy_utf8(path.string()) + ": not a plain path below the library");
  auto opened = util::OriginalFile::open(library.root, original);
  if (!opened) return fail("reading " + util::lossy_utf8(path.string()) + ": " + opened.error().display());
  // The limit bounds how much of an original is held in memory at once.
  auto bytes = opened->read_all(thumb_cache::kMaxDecodedOriginalBytes);
  if (!bytes) return fail("reading " + util::lossy_utf8(path.string()) + ": " + bytes.error().display());
  return AssetImage{std::move(*bytes), path, orientation};
}

Result<util::RgbaImage, std::string> decode_oriented(const AssetImage& image) {
  auto decoded = thumb_cache::decode_still(image.bytes, image.path);
  if (!decoded) return fail(decoded.error().display());
  return util::orient_pixels(std::move(*decoded), image.orientation);
}

Result<util::RgbaImage, std::string> decode_for_preview(const AssetImage& image, std::uint32_t max_edge) {
  const std::string_view b = image.bytes;
  // FF D8 FF opens a JPEG stream, so the content decides and not the file extension. The size is
  // tested first because shorter input has no third byte, and the casts keep 0xFF from comparing
  // as -1 where char is signed.
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    // An error of the scaled decoder is dropped; the full decode below runs instead, and its error
    // is the one the caller sees.
    if (auto scaled = thumb_cache::decode_jpeg_scaled(b, max_edge))
      return util::orient_pixels(std::move(*scaled), image.orientation);
  }
  return decode_oriented(image);
}

Result<util::RgbaImage, std::string> decode_asset_rgba(library::Library& library, const std::string& id) {
  return decode_oriented(VORNELIC_TRY(load_asset_image(library, id)));
}

Result<util::RgbaImage, std::string> decode_asset_rgba_max_edge(library::Library& library, const std::string& id,
                                                                std::uint32_t max_edge) {
  return decode_for_preview(VORNELIC_TRY(load_asset_image(library, id)), max_edge);
}

}  // namespace vornelic::query::asset_image
