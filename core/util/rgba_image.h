#pragma once
// RgbaImage: what every still decoder returns. 8-bit red, green, blue, alpha,
// straight alpha, sRGB, rows top to bottom without padding, in the pixel order
// stored in the file (no decoder applies an orientation).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vornelic::util {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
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

}  // namespace vornelic::util
