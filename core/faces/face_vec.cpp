/*
 * Converts face embeddings to and from their stored bytes, checking the length before each
 * conversion so that a wrong one comes back as a FaceVecError.
 */
#include "core/faces/face_vec.h"

#include <cstring>
#include <fmt/format.h>

#include "core/faces/embedding.h"
#include "core/util/float_blob.h"

namespace vornelic::faces::face_vec {

std::string FaceVecError::display() const {
  // One overload per alternative of `cause`: a new alternative without one here does not compile.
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
  return util::floats_to_le_bytes(embedding);
}

Result<std::vector<float>, FaceVecError> decode(std::span<const std::uint8_t> blob) {
  // Has to come before the division below, which drops a remainder: 2,050 bytes divided by 4 give
  // 512 and would pass as a whole embedding.
  if (blob.size() % 4 != 0) return fail(FaceVecError{CorruptBlob{blob.size()}});
  if (blob.size() / 4 != kEmbeddingDim) return fail(FaceVecError{DimensionMismatch{kEmbeddingDim, blob.size() / 4}});
  return util::floats_from_le_bytes(blob);
}

}  // namespace vornelic::faces::face_vec
