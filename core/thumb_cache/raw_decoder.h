#pragma once
// Camera RAW files: developed through the RAW bridge, with the camera's embedded
// JPEG preview standing in where it is good enough (thumbnails of the right
// shape) or where development fails. Sigma X3F files give their largest embedded
// JPEG directly.
#include <optional>

#include "core/thumb_cache/raw_bridge_link.h"
#include "core/thumb_cache/still_decoder.h"

namespace vornelic::thumb_cache {

class RawDecoder final : public StillDecoder {
 public:
  RawDecoder() : link_(&default_raw_bridge_link()) {}
  explicit RawDecoder(const RawBridgeLink* link) : link_(link) {}

  std::string_view name() const override { return "RawDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
  Result<RgbaImage, DecodeError> decode_scaled(Bytes bytes, std::uint32_t max_edge) const override;
  Result<ThumbnailSource, DecodeError> decode_for_thumbnail(Bytes bytes, std::uint32_t max_edge) const override;

  // The bridge's embedded preview decoded (DCT-scaled towards max_edge for JPEGs).
  std::optional<RgbaImage> embedded_preview_image(Bytes bytes, std::uint32_t max_edge) const;

 private:
  const RawBridgeLink* link_;
};

namespace raw {

// The preview's aspect ratio may differ from the developed image's by this much.
inline constexpr double kAspectTolerance = 0.02;

// The largest JPEG image section of a Sigma X3F file, decoded.
[[nodiscard]] Result<RgbaImage, DecodeError> x3f_preview(Bytes bytes);

}  // namespace raw
}  // namespace vornelic::thumb_cache
