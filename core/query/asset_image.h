#pragma once
// An asset's original, read to be decoded as a still image.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::asset_image {

struct AssetImage {
  std::string bytes;
  std::filesystem::path path;  // absolute, for the decoders' extension rule
  std::uint32_t orientation = 1;
};

// Reads the original of asset `id` beneath the library root (no link followed).
// Errors are display texts: a missing asset, a video ("cannot decode a video as
// an image"), a catalog or read failure.
[[nodiscard]] Result<AssetImage, std::string> load_asset_image(library::Library& library, const std::string& id);

// Decoding for the actions (copy to the clipboard, analysis of one asset). All
// blocking: callers run them on the blocking pool. Every result is upright.

// The bytes decoded by the first decoder that recognises them, at full size.
[[nodiscard]] Result<util::RgbaImage, std::string> decode_oriented(const AssetImage& image);
// A JPEG at the smallest DCT scale whose shorter side still reaches
// min(shorter side, max_edge); anything else (or a JPEG that fails so) in full.
[[nodiscard]] Result<util::RgbaImage, std::string> decode_for_preview(const AssetImage& image, std::uint32_t max_edge);

[[nodiscard]] Result<util::RgbaImage, std::string> decode_asset_rgba(library::Library& library, const std::string& id);
[[nodiscard]] Result<util::RgbaImage, std::string> decode_asset_rgba_max_edge(library::Library& library,
                                                                              const std::string& id,
                                                                              std::uint32_t max_edge);

}  // namespace vornelic::query::asset_image
