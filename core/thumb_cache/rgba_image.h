#pragma once
// The decoders' vocabulary: the image type (shared with heif/, so it lives in
// core/util), the thumbnail source, and the byte view the decoders read.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/rgba_image.h"

namespace vornelic::thumb_cache {

using util::kMaxDecodedBytes;
using util::RgbaImage;
using util::rgba_buffer_size;

// The result of a thumbnail decode: `image` may be a smaller rendition (an
// embedded RAW preview, a JPEG fitted on load) standing for a full image of
// source_width x source_height.
struct ThumbnailSource {
  RgbaImage image;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;

  static ThumbnailSource of(RgbaImage image) {
    const auto w = image.width, h = image.height;
    return ThumbnailSource{std::move(image), w, h};
  }
};

// Bytes of a file as handed to the decoders (read_file returns a std::string).
using Bytes = std::string_view;

inline const std::uint8_t* byte_data(Bytes bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

}  // namespace vornelic::thumb_cache
