#pragma once
// Single-precision values as stored bytes: each value's 4 bytes little-endian,
// in order (the form of face embeddings in the catalog). The same bytes on
// every machine whatever its own byte order.
#include <cstdint>
#include <span>
#include <vector>

namespace vornelic::util {

std::vector<std::uint8_t> floats_to_le_bytes(std::span<const float> values);
// length / 4 values; bytes after the last whole group of 4 are dropped.
std::vector<float> floats_from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vornelic::util
