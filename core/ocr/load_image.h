#pragma once
// Decoding a photo for recognition: read beneath the library root (no link, a
// regular file), decoded with its longer side bounded, turned upright. The
// page's quads are in this image's pixels.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::ocr {

// The longer side of a decoded photo at most. The detector sees 960 pixels at
// most, but lines are cut from this image: 4096 keeps a 12-MP photo whole and
// holds a 4,000 x 60,000 panorama (or a huge PNG) to 64 MiB of pixels.
inline constexpr std::uint32_t kMaxDecodeEdge = 4096;

// JPEGs at the smallest DCT scale whose longer side still reaches the bound,
// other formats through their scaled decode where they have one; whatever is
// still larger is reduced by area averaging. Errors are the decoder's texts.
[[nodiscard]] Result<util::RgbaImage, std::string> decode_bounded(std::string_view bytes,
                                                                  const std::filesystem::path& path,
                                                                  std::uint32_t orientation,
                                                                  std::uint32_t max_edge = kMaxDecodeEdge);

// The pass's decoder: root / relative read through the originals opener
// ("reading {path}: {cause}" when it cannot be), then decode_bounded.
[[nodiscard]] Result<util::RgbaImage, std::string> load_image(const std::filesystem::path& root,
                                                              std::string_view relative, std::uint32_t orientation);

}  // namespace vornelic::ocr
