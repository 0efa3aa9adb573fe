#pragma once
// The bridge's work on one RAW file held in memory, on LibRaw (one instance
// per call). Failures are messages with the fixed prefixes of the C interface.
#include <cstdint>
#include <expected>
#include <string>

#include "rawbridge/buffer.h"

namespace vornelic::rawbridge {

struct Developed {
  ExactBuffer rgba;  // width * height * 4
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Full development to display-ready sRGB RGBA8, pixels in sensor orientation.
[[nodiscard]] std::expected<Developed, std::string> develop(const uint8_t* data, size_t len);

// The size develop() gives for the same file, from the metadata alone.
[[nodiscard]] std::expected<Size, std::string> developed_size(const uint8_t* data, size_t len);

// The largest embedded preview, re-encoded as a JPEG file of quality 90.
[[nodiscard]] std::expected<ExactBuffer, std::string> extract_preview(const uint8_t* data, size_t len);

}  // namespace vornelic::rawbridge
