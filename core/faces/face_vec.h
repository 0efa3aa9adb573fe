#pragma once
// The stored form of a face embedding: 512 IEEE-754 singles, little-endian, in
// index order (2,048 bytes), the `embedding` column of `face_embeddings`.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/library/db/error.h"
#include "core/util/result.h"

namespace vornelic::faces::face_vec {

struct DimensionMismatch {
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  bool operator==(const DimensionMismatch&) const = default;
};
struct CorruptBlob {
  std::uint64_t bytes = 0;
  bool operator==(const CorruptBlob&) const = default;
};

struct FaceVecError {
  std::variant<library::db::DbError, DimensionMismatch, CorruptBlob> cause;
  std::string display() const;
};

// Refuses any length but 512 with DimensionMismatch {512, length}.
[[nodiscard]] Result<std::vector<std::uint8_t>, FaceVecError> encode(std::span<const float> embedding);
// CorruptBlob when the length is no multiple of 4, DimensionMismatch when it
// does not hold 512 values.
[[nodiscard]] Result<std::vector<float>, FaceVecError> decode(std::span<const std::uint8_t> blob);

}  // namespace vornelic::faces::face_vec
