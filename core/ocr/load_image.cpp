/*
 * Reads a photo below the library root and decodes it into an upright image of bounded size. The
 * loader checks the relative path, opens and reads the file, and passes the bytes on to the
 * bounded decode, which can also be called by itself with bytes already in memory.
 */
#include "core/ocr/load_image.h"

#include <algorithm>

#include "core/library/paths.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/resample.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/confined.h"
#include "core/util/confined_original.h"
#include "core/util/file_io.h"
#include "core/util/orientation.h"

namespace vornelic::ocr {

Result<util::RgbaImage, std::string> decode_bounded(std::string_view bytes, const std::filesystem::path& path,
                                                    std::uint32_t orientation, std::uint32_t max_edge) {
  auto decoded = thumb_cache::decode_still_for_thumbnail(bytes, path, max_edge);
  if (!decoded) return fail(decoded.error().display());
  util::RgbaImage image = std::move(decoded->image);
  // The decoder is given the bound but may still return a larger image. One of exactly 4096 by
  // 3072 passes unchanged at the default bound.
  if (std::max(image.width, image.height) > max_edge) {
    const auto fit = thumb_cache::fit_size(image.width, image.height, max_edge);
    image = thumb_cache::resize(image, fit.width, fit.height, thumb_cache::Filter::Area);
  }
  // Turned last, on the already reduced pixels. A quarter turn only swaps the sides, so the bound
  // on the longer one still holds.
  return util::orient_pixels(std::move(image), orientation);
}

Result<util::RgbaImage, std::string> load_image(const std::filesystem::path& root, std::string_view relative,
                                                std::uint32_t orientation) {
  // This path serves the error texts and the decoder; the file itself is opened from root and
  // relative, after the check below.
  const auto path = library::paths::resolve_library_path(root, relative);
  const auto reading = [&](const std::string& cause) {
    return fail("reading " + util::lossy_utf8(path.string()) + ": " + cause);
  };
  if (!util::is_plain_relative(relative)) return reading("not a plain path below the library");
  auto opened = util::OriginalFile::open(root, relative);
  if (!opened) return reading(opened.error().display());
  auto bytes = opened->read_all(thumb_cache::kMaxDecodedOriginalBytes);
  if (!bytes) return reading(bytes.error().display());
  return decode_bounded(*bytes, path, orientation);
}

}  // namespace vornelic::ocr
