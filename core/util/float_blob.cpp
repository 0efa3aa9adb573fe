/*
 * Converts through each float's 32-bit pattern with shifts, which work on values and not on memory
 * layout.
 */
#include "core/util/float_blob.h"

#include <bit>

namespace vornelic::util {

std::vector<std::uint8_t> floats_to_le_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    // Lowest byte first: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> floats_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Widened before the shift, since a byte promoted to int could reach the sign bit when shifted
    // by 24.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace vornelic::util
