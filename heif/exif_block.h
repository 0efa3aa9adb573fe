#pragma once
// The Exif item of a HEIF, HEIC or AVIF file, found through the meta box by
// libheif (item info, location and data), without decoding any image.
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::heif {

// The TIFF structure of the primary image's Exif item (the item's offset prefix
// and any "Exif\0\0" marker removed); none when the file has no readable one.
std::optional<std::string> exif_block(std::string_view bytes);

}  // namespace vornelic::heif
