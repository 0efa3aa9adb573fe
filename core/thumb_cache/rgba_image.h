#pragma once
// RgbaImage: what every still decoder returns. 8-bit red, green, blue, alpha,
// straight alpha, sRGB, rows top to bottom without padding, in the pixel order
// stored in the file (no decoder applies an orientation).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::thumb_cache {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// The result of a thumbnail decode: `image` may be a smaller rendition (an
// embedded RAW preview) standing for a full image of source_width x source_height.
struct ThumbnailSource {
  RgbaImage image;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;

  static ThumbnailSource of(RgbaImage image) {
    const auto w = image.width, h = image.height;
    return ThumbnailSource{std::move(image), w, h};
  }
};

// A decoded buffer may use at most 512 MiB: a hostile header can declare any size,
// and the check runs before anything of that size is allocated.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// width * height * 4 computed in 64 bits; nothing when it is zero or above the limit.
inline std::optional<std::size_t> rgba_buffer_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (width > kMaxDecodedBytes || height > kMaxDecodedBytes) return std::nullopt;
  const std::uint64_t bytes = width * height * 4;  // both <= 2^29: no overflow
  if (bytes > kMaxDecodedBytes) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

// Bytes of a file as handed to the decoders (read_file returns a std::string).
using Bytes = std::string_view;

inline const std::uint8_t* byte_data(Bytes bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

}  // namespace vornelic::thumb_cache
