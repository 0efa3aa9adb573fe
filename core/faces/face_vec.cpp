#include "core/faces/face_vec.h"

#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "core/faces/embedding.h"

namespace vornelic::faces::face_vec {

std::string FaceVecError::display() const {
  struct Text {
    std::string operator()(const library::db::DbError& e) const { return "database error: " + e.display(); }
    std::string operator()(const DimensionMismatch& e) const {
      return fmt::format("dimension mismatch: expected {}, got {}", e.expected, e.got);
    }
    std::string operator()(const CorruptBlob& e) const {
      return fmt::format("corrupt embedding blob ({} bytes is not a multiple of 4)", e.bytes);
    }
  };
  return std::visit(Text{}, cause);
}

Result<std::vector<std::uint8_t>, FaceVecError> encode(std::span<const float> embedding) {
  if (embedding.size() != kEmbeddingDim) return fail(FaceVecError{DimensionMismatch{kEmbeddingDim, embedding.size()}});
  std::vector<std::uint8_t> blob(embedding.size() * 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

Result<std::vector<float>, FaceVecError> decode(std::span<const std::uint8_t> blob) {
  if (blob.size() % 4 != 0) return fail(FaceVecError{CorruptBlob{blob.size()}});
  if (blob.size() / 4 != kEmbeddingDim) return fail(FaceVecError{DimensionMismatch{kEmbeddingDim, blob.size() / 4}});
  std::vector<float> v(blob.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

}  // namespace vornelic::faces::face_vec
