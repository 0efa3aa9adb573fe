/*
 * Turns a photo's original bytes into a WebP string, and holds the size rounding and the error
 * texts that go with it. view_edge comes first, in the caller, since its result names the cached
 * copy as well as being the edge handed to render_view, which does no rounding of its own. When
 * finding a decoder, decoding or encoding fails, render_view returns at once with a ViewError that
 * carries the cause.
 */
#include "core/view_image/render.h"

#include <algorithm>

#include "core/thumb_cache/render.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/file_io.h"
#include "core/util/orientation.h"

namespace vornelic::view_image {

std::string ViewError::display() const {
  std::string text = [&] {
    switch (kind_) {
      case Kind::NoAsset: return "no asset has this id";
      case Kind::NotAStill: return "a video is not shown as a photo";
      case Kind::Refused: return "the original may not be read";
      case Kind::Missing: return "the original is missing";
      case Kind::Unreadable: return "the original could not be read";
      case Kind::Undecodable: return "the photo could not be decoded";
      case Kind::Encode: return "the photo could not be encoded";
      case Kind::Lost: return "the decoding job was lost";
    }
    return "the photo could not be shown";
  }();
  if (!detail_.empty()) text += ": " + detail_;
  return text;
}

std::uint32_t view_edge(std::uint32_t requested, std::uint32_t longer) {
  if (requested == 0) return 0;
  // Widened to 64 bits so that adding the step cannot wrap for a request near the 32-bit maximum.
  // 1300 becomes 1811 / 512 * 512 = 1536; for a photo 1500 long that reaches its own size, so the
  // answer is 0.
  const std::uint64_t stepped = (std::uint64_t{requested} + kViewEdgeStep - 1) / kViewEdgeStep * kViewEdgeStep;
  if (stepped >= kMaxViewEdge || (longer != 0 && stepped >= longer)) return 0;
  return static_cast<std::uint32_t>(stepped);
}

Result<std::string, ViewError> render_view(std::string_view bytes, const std::filesystem::path& path,
                                           std::uint32_t orientation, std::uint32_t edge) {
  const thumb_cache::StillDecoder* decoder = thumb_cache::decoder_registry()->find(bytes, path);
  if (!decoder) return fail(ViewError(ViewError::Kind::Undecodable, "no decoder recognizes " + util::lossy_utf8(path.filename().string())));
  const std::uint32_t within = edge == 0 ? kMaxViewEdge : std::min(edge, kMaxViewEdge);
  auto decoded = edge == 0 ? decoder->decode(bytes) : decoder->decode_scaled(bytes, within);
  if (!decoded) return fail(ViewError(ViewError::Kind::Undecodable, decoded.error().display()));
  util::RgbaImage fitted = std::max(decoded->width, decoded->height) > within
                               ? thumb_cache::fit_within(*decoded, within)
                               : std::move(*decoded);
  // Turned after the fit, so fewer pixels are moved; a quarter turn swaps the sides but leaves the
  // longer one as it was.
  const util::RgbaImage upright = util::orient_pixels(std::move(fitted), orientation);
  auto encoded = thumb_cache::encode_webp_lossy(upright, kViewQuality, thumb_cache::kDefaultWebpMethod);
  if (!encoded) return fail(ViewError(ViewError::Kind::Encode, encoded.error().display()));
  return std::move(*encoded);
}

}  // namespace vornelic::view_image
