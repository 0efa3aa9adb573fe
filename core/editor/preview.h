#pragma once
// The editor preview's source pixels: the photo upright, its longer side fitted
// to a requested edge, without the edit stack (the page applies it live).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor::preview {

// Decodes the file's bytes (a JPEG at the smallest DCT scale whose shorter side
// still reaches min(shorter side, max_edge), anything else, or a JPEG whose
// scaled decode fails, in full), refuses a max_edge of 0, fits the longer side
// to max_edge with Lanczos3 (never enlarging), then applies the orientation.
// Errors are display texts (the decode error, or "the editor preview needs a
// max edge of at least 1 px").
[[nodiscard]] Result<util::RgbaImage, std::string> source_pixels(std::string_view bytes,
                                                                 const std::filesystem::path& path,
                                                                 std::uint32_t orientation, std::uint32_t max_edge);

// The reply body: width and height as little-endian unsigned 32-bit integers,
// then the RGBA bytes.
std::string reply_body(const util::RgbaImage& image);

}  // namespace vornelic::editor::preview
