#pragma once
// The float-to-byte rules every pixel step shares.
#include <cmath>
#include <cstdint>

namespace vornelic::editor {

// Clamped to [0, 255] and rounded half away from zero. NaN (0 times an infinite
// exposure, say) becomes 0: converting it would be undefined.
inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::round(v));
}

// Clamped to [0, 1]; NaN becomes 0.
inline float clamp01(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// An adjustment value is in use when its magnitude exceeds 1e-6.
inline bool in_use(float v) { return std::fabs(v) > 1e-6f; }

}  // namespace vornelic::editor
