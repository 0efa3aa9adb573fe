/*
 * Loads label vectors from a binary file, checks them against the vocabulary, and scores an image
 * embedding against them. Parsing yields two copies of the vectors: one row after another for
 * checks, and one interleaved in blocks for fast dot products. Scoring runs from block_dots
 * through a softmax to a short sorted list of row indexes. check_against belongs before scoring,
 * because the scores are divided by the image's length only and so rely on label vectors of unit
 * length.
 */
#include "core/tags/label_embeddings.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/util/byte_reader.h"

namespace vornelic::tags::label_embeddings {
namespace {

constexpr std::string_view kMagic = "LTLE";
constexpr std::size_t kB = LabelEmbeddings::kBlockRows;

// Eight rows' sums side by side; each lane is still one row's sum taken in
// index order, so the result is the plain sequential dot product's.
using Lanes = float __attribute__((vector_size(kB * sizeof(float))));

// The dot products of `v` with every row of `blocks` blocks, into `out`
// (blocks x kB floats). Two blocks at a time keep two sums in flight.
__attribute__((target_clones("avx2", "default")))
void block_dots(const float* v, std::size_t dim, const float* blocked, std::size_t blocks, float* out) {
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const float* p = blocked + b * dim * kB;
    const float* q = p + dim * kB;
    Lanes a{}, c{};
    for (std::size_t i = 0; i < dim; ++i) {
      Lanes x, y;
      // Copied with memcpy because the float array need not have the alignment a vector type
      // demands.
      std::memcpy(&x, p + i * kB, sizeof x);
      std::memcpy(&y, q + i * kB, sizeof y);
      a += v[i] * x;
      c += v[i] * y;
    }
    std::memcpy(out + b * kB, &a, sizeof a);
    std::memcpy(out + (b + 1) * kB, &c, sizeof c);
  }
  // Takes the last block when their number is odd.
  for (; b < blocks; ++b) {
    const float* p = blocked + b * dim * kB;
    Lanes a{};
    for (std::size_t i = 0; i < dim; ++i) {
      Lanes x;
      std::memcpy(&x, p + i * kB, sizeof x);
      a += v[i] * x;
    }
    std::memcpy(out + b * kB, &a, sizeof a);
  }
}

}  // namespace

LabelEmbeddings LabelEmbeddings::from_vectors(std::uint32_t dim, std::vector<float> vectors,
                                              const hash::Sha256& digest) {
  LabelEmbeddings out;
  out.dim_ = dim;
  // Leftover values that fill no row are cut off: 10 floats at dim 4 give 2 rows and keep 8. A dim
  // of 0 gives no rows and avoids the division.
  out.rows_ = dim == 0 ? 0 : vectors.size() / dim;
  vectors.resize(out.rows_ * dim);
  out.vectors_ = std::move(vectors);
  out.digest_ = digest;
  // Rounded up to whole blocks, so 10 rows take 2. The unused lanes stay zero and score zero;
  // scoring must cut them off again.
  const std::size_t blocks = (out.rows_ + kB - 1) / kB;
  out.blocked_.assign(blocks * dim * kB, 0.0f);
  for (std::size_t r = 0; r < out.rows_; ++r)
    for (std::size_t i = 0; i < dim; ++i)
      out.blocked_[(r / kB) * dim * kB + i * kB + r % kB] = out.vectors_[r * dim + i];
  return out;
}

std::string LabelEmbeddingsError::display() const {
  struct Visit {
    std::string operator()(const Magic&) const { return "Magic"; }
    std::string operator()(const Version& e) const { return fmt::format("Version({})", e.found); }
    std::string operator()(const Length& e) const {
      return fmt::format("Length {{ expected: {}, found: {} }}", e.expected, e.found);
    }
  };
  return std::visit(Visit{}, kind);
}

Result<LabelEmbeddings, LabelEmbeddingsError> parse_label_embeddings(std::string_view bytes) {
  const util::ByteReader in(bytes);
  // The length is tested first because the header reads below are dereferenced without a check of
  // their own.
  if (bytes.size() < kHeaderBytes || !in.matches(0, kMagic)) return fail(LabelEmbeddingsError{LabelEmbeddingsError::Magic{}});
  const std::uint32_t version = *in.le32(4);
  // Tested before the sizes, so a file of another version is reported as such and not as one of
  // wrong length.
  if (version != kVersion) return fail(LabelEmbeddingsError{LabelEmbeddingsError::Version{version}});
  const std::uint32_t dim = *in.le32(8);
  const std::uint32_t count = *in.le32(12);
  // Dim 4 and count 3 expect 48 bytes after the header. The match must be exact: trailing bytes
  // are refused just like missing ones.
  const std::uint64_t expected = std::uint64_t{dim} * count * 4;
  const std::uint64_t found = bytes.size() - kHeaderBytes;
  if (expected != found) return fail(LabelEmbeddingsError{LabelEmbeddingsError::Length{expected, found}});
  hash::Sha256 digest{};
  std::memcpy(digest.data(), bytes.data() + 16, digest.size());
  std::vector<float> vectors(found / 4);
  static_assert(std::endian::native == std::endian::little, "the file's floats are read as they lie");
  std::memcpy(vectors.data(), bytes.data() + kHeaderBytes, found);
  return LabelEmbeddings::from_vectors(dim, std::move(vectors), digest);
}

Result<void, std::string> check_against(const LabelEmbeddings& embeddings, std::string_view vocabulary_bytes,
                                        std::size_t vocabulary_rows) {
  // The digest comes first: rows are matched to labels by position alone, so even a reordered
  // vocabulary of equal size would put scores on the wrong labels.
  if (embeddings.digest() != hash::sha256(vocabulary_bytes))
    return fail(std::string("they were made from another vocabulary file (its SHA-256 differs)"));
  if (embeddings.rows() != vocabulary_rows)
    return fail(fmt::format("they hold {} vectors for {} labels", embeddings.rows(), vocabulary_rows));
  if (embeddings.dim() != kEmbeddingDim)
    return fail(fmt::format("their vectors have {} values, the scene encoder gives {}", embeddings.dim(),
                            kEmbeddingDim));
  for (std::size_t r = 0; r < embeddings.rows(); ++r) {
    // Summing squares also finds bad values, since a NaN or infinity in a row makes the sum
    // non-finite.
    float sum = 0;
    for (float x : embeddings.row(r)) sum += x * x;
    // A unit vector summed in floats stays well within 1e-3 of one.
    if (!std::isfinite(sum) || std::abs(std::sqrt(sum) - 1.0f) > 1e-3f)
      return fail(fmt::format("vector {} is not of unit length", r));
  }
  return {};
}

std::string display(ScoreError error) {
  switch (error) {
    case ScoreError::wrong_length: return "the embedding does not have the length of the label vectors";
    case ScoreError::non_finite: return "the embedding's length is not a finite number";
  }
  return {};
}

// Turns dot products into a softmax over all labels, one probability per row. An embedding of
// almost no length gives an empty list, which counts as success with no labels.
Result<std::vector<float>, ScoreError> label_probabilities(std::span<const float> embedding,
                                                           const LabelEmbeddings& embeddings) {
  // A model whose output does not fit the vectors cannot be told from an image
  // that earns nothing by its labels alone: it is a failure, not "no labels".
  if (embedding.size() != embeddings.dim()) return fail(ScoreError::wrong_length);
  float sum = 0;
  for (float x : embedding) sum += x * x;
  const float norm = std::sqrt(sum);
  // Catches NaN and infinite inputs as well as finite ones whose squares overflow the sum.
  if (!std::isfinite(norm)) return fail(ScoreError::non_finite);
  if (norm <= kNormGuard) return std::vector<float>{};

  const std::size_t rows = embeddings.rows();
  const std::size_t blocks = (rows + kB - 1) / kB;
  std::vector<float> p(blocks * kB);
  block_dots(embedding.data(), embeddings.dim(), embeddings.blocked().data(), blocks, p.data());
  // The padding lanes go before the softmax; left in, their zero scores would take a share of the
  // total.
  p.resize(rows);
  float m = -std::numeric_limits<float>::infinity();
  for (float& l : p) {
    // Dividing by the norm makes the score independent of the embedding's length; the label side
    // needs no such step.
    l = l * kLogitScale / norm;
    if (l > m) m = l;  // NaN never compares greater
  }
  float total = 0;
  for (float& e : p) {
    // Subtracting the maximum keeps the largest exponent at 0, so exp cannot overflow. Scaled
    // scores 2 and 0 become 1 and 0.135, and after division by 1.135 about 0.881 and 0.119.
    e = std::exp(e - m);
    total += e;
  }
  for (float& e : p) e /= total;
  return p;
}

// Rows are collected in index order and sorted stably, so equal probabilities keep the
// vocabulary's order. In the case of 0.881 and 0.119, only the first reaches the minimum of 0.12.
// NaN fails the comparison and is dropped.
std::vector<RowScore> pick_labels(std::span<const float> probabilities) {
  std::vector<RowScore> kept;
  for (std::size_t j = 0; j < probabilities.size(); ++j)
    if (probabilities[j] >= kMinProbability) kept.push_back({j, probabilities[j]});
  // The kept values are all at least 0.12 (no NaN, no signed zero), where the
  // total order of floats is their ordinary order.
  std::stable_sort(kept.begin(), kept.end(), [](const RowScore& a, const RowScore& b) {
    return a.probability > b.probability;
  });
  // Cut after sorting, so the strongest labels are the ones that stay.
  if (kept.size() > kMaxLabels) kept.resize(kMaxLabels);
  return kept;
}

// Passes a scoring error on unchanged; an empty list means the image earned no label.
Result<std::vector<RowScore>, ScoreError> score_labels(std::span<const float> embedding,
                                                       const LabelEmbeddings& embeddings) {
  auto p = VORNELIC_TRY(label_probabilities(embedding, embeddings));
  return pick_labels(p);
}

}  // namespace vornelic::tags::label_embeddings
