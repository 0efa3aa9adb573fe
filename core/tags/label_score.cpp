/*
 * Scores an embedding against the label vectors and swaps each row number for the vocabulary's
 * label id, keeping the best-first order and handing a scoring failure back unchanged.
 */
#include "core/tags/label_score.h"

#include "core/util/panic.h"

namespace vornelic::tags {

Result<std::vector<LabelScore>, label_embeddings::ScoreError> labels_of(
    std::span<const float> embedding, const label_embeddings::LabelEmbeddings& vectors,
    const vocabulary::Vocabulary& vocabulary) {
  auto rows = VORNELIC_TRY(label_embeddings::score_labels(embedding, vectors));
  std::vector<LabelScore> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Guards the index below: a row past the vocabulary's end has no id.
    VORNELIC_ASSERT(r.row < vocabulary.size(), "every label vector row is a vocabulary row");
    out.push_back({vocabulary[r.row].id, r.probability});
  }
  return out;
}

}  // namespace vornelic::tags
