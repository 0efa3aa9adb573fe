#pragma once
// JPEG reading and writing for embedded previews (libjpeg, linked into
// the bridge).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rawbridge/buffer.h"

namespace vornelic::rawbridge {

struct Rgb8Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// Decodes a JPEG file to 8-bit RGB; the text of the failure otherwise.
[[nodiscard]] std::expected<Rgb8Image, std::string> decode_jpeg_rgb(const uint8_t* data, size_t len,
                                                      uint64_t max_pixels);

// Encodes 8-bit RGB as a baseline JPEG file of the given quality.
[[nodiscard]] std::expected<ExactBuffer, std::string> encode_jpeg_rgb(const Rgb8Image& image, int quality);

}  // namespace vornelic::rawbridge
