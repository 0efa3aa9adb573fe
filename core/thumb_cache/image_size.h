#pragma once
// Pixel size of an image read from its file header only; pixels are never decoded.
// The format is the one the still decoders recognise (signature in the file's head,
// then its extension): JPEG (SOF marker), PNG (IHDR), GIF (logical screen), BMP
// (DIB header), WebP (VP8, VP8L, VP8X), TIFF (first IFD) and HEIF/HEIC/AVIF (the
// primary image through libheif).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/util/unique_fd.h"

namespace vornelic::thumb_cache {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Nothing when the file cannot be opened, is recognised as no format read here (a
// video, for instance), or the header is damaged.
std::optional<PixelSize> read_image_size(const std::filesystem::path& path);
// The same for a file already opened (library files are opened beneath their
// root); `name` only lends its extension to the recognition.
std::optional<PixelSize> read_image_size(const util::UniqueFd& file, const std::filesystem::path& name);
// The same for a file's content already in memory.
std::optional<PixelSize> read_image_size(std::string_view bytes, const std::filesystem::path& name);

// Where a JPEG's first scan starts, when every segment before it (its metadata
// among them) lies within `bytes`; nothing for a head cut short, a damaged
// one, or another format.
std::optional<std::uint64_t> jpeg_first_scan(std::string_view bytes);

}  // namespace vornelic::thumb_cache
