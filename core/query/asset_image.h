#pragma once
// An asset's original, read to be decoded as a still image.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/util/result.h"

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

}  // namespace vornelic::query::asset_image
