/*
 * Decodes a photo to a bounded, upright image for the editor and packs it into a binary reply.
 * source_pixels tries the cheaper scaled JPEG decode first and falls back to the full decoder.
 */
#include "core/editor/preview.h"

#include <algorithm>

#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/resample.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/orientation.h"

namespace vornelic::editor::preview {

Result<util::RgbaImage, std::string> source_pixels(std::string_view bytes, const std::filesystem::path& path,
                                                   std::uint32_t orientation, std::uint32_t max_edge) {
  util::RgbaImage image;
  bool decoded = false;
  // Recognised by its leading bytes, not by the path's extension. A failed scaled decode is not
  // reported; the full decoder below gets its turn.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    if (auto scaled = thumb_cache::decode_jpeg_scaled(bytes, std::min<std::uint32_t>(max_edge, 65535))) {
      image = std::move(*scaled);
      decoded = true;
    }
  }
  if (!decoded) {
    auto full = thumb_cache::decode_still(bytes, path);
    if (!full) return fail(full.error().display());
    image = std::move(*full);
  }
  // Comes after decoding, so an unreadable file reports its decode error even when max_edge is 0.
  if (max_edge == 0) return fail(std::string("the editor preview needs a max edge of at least 1 px"));
  // Fitting before turning is sound because a quarter turn only swaps the sides; the longer one
  // keeps its length.
  if (std::max(image.width, image.height) > max_edge) {
    const auto size = thumb_cache::fit_size(image.width, image.height, max_edge);
    image = thumb_cache::resize(image, size.width, size.height, thumb_cache::Filter::Lanczos3,
                                thumb_cache::RowPool::foreground);
  }
  return util::orient_pixels(std::move(image), orientation);
}

std::string reply_body(const util::RgbaImage& image) {
  std::string out(8 + image.pixels.size(), '\0');
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first, independent of the host: a width of 640 (0x280) becomes 80 02 00 00.
    out[i] = static_cast<char>((image.width >> (8 * i)) & 0xFF);
    out[4 + i] = static_cast<char>((image.height >> (8 * i)) & 0xFF);
  }
  std::copy(image.pixels.begin(), image.pixels.end(), out.begin() + 8);
  return out;
}

}  // namespace vornelic::editor::preview
