#pragma once
// The subject mask as the renderer reads it: an 8-bit grey image of any size,
// sampled in normalised coordinates, so it need not match the photo's size.
#include <cstdint>
#include <vector>

namespace vornelic::editor {

struct SubjectMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height bytes, rows top to bottom
};

namespace mask {

// Bilinear sample at (u, v) in [0, 1] (0 = left/top edge, 1 = right/bottom),
// pixel-centre convention, clamped at the borders; in [0, 1]. The mask must be
// at least 1 x 1. The cut-out samples through here too, so both read one way.
float sample_mask(const SubjectMask& mask, float u, float v);

// The normalised centre of pixel i of a side of n pixels: (i + 0.5) / n.
inline float pixel_centre(std::uint32_t i, std::uint32_t n) {
  return (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
}

}  // namespace mask
}  // namespace vornelic::editor
