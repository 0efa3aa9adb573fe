#pragma once
// The label vectors: one unit vector per vocabulary label, in vocabulary order,
// made outside the program by the text side of the scene model from each
// label's prompt, and the scorer that compares an image embedding with them.
//
// File (little-endian): "LTLE", version u32 (1), dim u32, count u32, the
// SHA-256 of the vocabulary file the vectors were made from (32 bytes), then
// count x dim floats, row i for vocabulary row i.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash/sha256.h"
#include "core/util/result.h"

namespace vornelic::tags::label_embeddings {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 48;
// The length of the scene encoder's embedding, and so of every label vector.
inline constexpr std::uint32_t kEmbeddingDim = 512;

inline constexpr float kLogitScale = 100.0f;
inline constexpr float kMinProbability = 0.12f;
inline constexpr std::size_t kMaxLabels = 4;
// 2^-23: an embedding shorter than this has no direction to compare.
inline constexpr float kNormGuard = 1.1920929e-7f;

class LabelEmbeddings {
 public:
  // `vectors` holds dim floats per row (a trailing partial row is dropped).
  static LabelEmbeddings from_vectors(std::uint32_t dim, std::vector<float> vectors, const hash::Sha256& digest);

  std::uint32_t dim() const { return dim_; }
  std::size_t rows() const { return rows_; }
  const std::vector<float>& vectors() const { return vectors_; }
  std::span<const float> row(std::size_t i) const { return {vectors_.data() + i * dim_, dim_}; }
  const hash::Sha256& digest() const { return digest_; }

  // The rows in blocks of kBlockRows, element i of every row of a block side
  // by side, so that one pass over the embedding scores a whole block; rows
  // past the end are zero.
  static constexpr std::size_t kBlockRows = 8;
  const std::vector<float>& blocked() const { return blocked_; }

 private:
  std::uint32_t dim_ = 0;
  std::size_t rows_ = 0;
  std::vector<float> vectors_;
  std::vector<float> blocked_;
  hash::Sha256 digest_{};
};

struct LabelEmbeddingsError {
  struct Magic {};
  struct Version {
    std::uint32_t found;
  };
  struct Length {
    std::uint64_t expected, found;
  };
  std::variant<Magic, Version, Length> kind;
  std::string display() const;
};

[[nodiscard]] Result<LabelEmbeddings, LabelEmbeddingsError> parse_label_embeddings(std::string_view bytes);

// Whether the vectors belong to this vocabulary (its exact bytes and row count)
// and can be scored against the encoder's embeddings: the digest, the row count,
// the dimension, and finite unit vectors. The failure says what is wrong.
[[nodiscard]] Result<void, std::string> check_against(const LabelEmbeddings& embeddings,
                                                      std::string_view vocabulary_bytes,
                                                      std::size_t vocabulary_rows);

// One label row that the image earned, with its softmax probability over all rows.
struct RowScore {
  std::size_t row = 0;
  float probability = 0;
  bool operator==(const RowScore&) const = default;
};

// An embedding that cannot be scored: the model gave something other than
// what the vectors were made for.
enum class ScoreError { wrong_length, non_finite };
std::string display(ScoreError error);

// 100 x cosine against every row, then softmax over all rows: one probability
// per row. An embedding of (near) zero length gives none. All arithmetic in
// floats, each sum taken in index order.
[[nodiscard]] Result<std::vector<float>, ScoreError> label_probabilities(std::span<const float> embedding,
                                                                         const LabelEmbeddings& embeddings);

// The rows at 0.12 or above (NaN never), best first with equal probabilities
// in row order, at most four.
std::vector<RowScore> pick_labels(std::span<const float> probabilities);

// pick_labels(label_probabilities(...)).
[[nodiscard]] Result<std::vector<RowScore>, ScoreError> score_labels(std::span<const float> embedding,
                                                                     const LabelEmbeddings& embeddings);

}  // namespace vornelic::tags::label_embeddings
