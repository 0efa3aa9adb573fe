/*
 * Turns a source file's bytes into an encoded thumbnail in three calls made in order: decode a
 * small preview, turn it upright, then fit and encode it. Images are handed on by move, and
 * failures come back as values.
 */
#include "core/import/pool_jobs.h"

#include <algorithm>

#include "core/util/orientation.h"
#include "core/util/pixel_buffers.h"

namespace vornelic::import {

DecodeOutcome decode_preview(std::string_view bytes, const std::filesystem::path& path,
                             const thumb_cache::DecoderRegistry& registry, thumb_cache::SourceKind expected) {
  for (const auto& decoder : registry.decoders()) {
    if (decoder->matches(bytes, path) != expected) continue;
    auto preview = decoder->decode_for_thumbnail(bytes, kPreviewEdge);
    // A decoder that matched but failed ends the search: its error is the result, and no later
    // decoder is tried.
    if (!preview) return fail(std::move(preview).error());
    return std::move(*preview);
  }
  return fail(thumb_cache::DecodeError::unavailable("no registered decoder matched after probe"));
}

util::RgbaImage orient_preview(util::RgbaImage image, std::uint32_t orientation) {
  return util::orient_pixels(std::move(image), orientation);
}

EncodeOutcome encode_thumb(util::RgbaImage upright) {
  // A JPEG's thumbnail decode arrives fitted already: it is encoded as it is.
  util::RgbaImage fitted;
  if (std::max(upright.width, upright.height) <= thumb_cache::kThumbEdge) {
    fitted = std::move(upright);
  } else {
    fitted = thumb_cache::fit_within(upright, thumb_cache::kThumbEdge);
    // Only the fitted copy is needed from here, so the larger buffer is given up before the
    // encode.
    util::pixel_buffers::give(std::move(upright.pixels));
  }
  auto bytes = thumb_cache::encode_webp_lossy(fitted);
  util::pixel_buffers::give(std::move(fitted.pixels));
  if (!bytes) return fail(bytes.error());
  // Only the pixels were moved out above, so width and height still hold.
  return pipeline::EncodedThumb{std::move(*bytes), thumb_cache::kThumbEdge, fitted.width, fitted.height};
}

}  // namespace vornelic::import
