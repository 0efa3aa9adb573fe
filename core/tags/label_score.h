#pragma once
// What one image earned: at most four vocabulary labels, best first, each with
// its softmax probability over the whole vocabulary (at least 0.12).
#include <span>
#include <string>
#include <vector>

#include "core/tags/label_embeddings.h"
#include "core/tags/vocabulary.h"
#include "core/util/result.h"

namespace vornelic::tags {

struct LabelScore {
  std::string label_id;
  float probability = 0;
  bool operator==(const LabelScore&) const = default;
};

// The labels of one embedding; the vectors' rows are the vocabulary's (checked
// when the vectors were loaded).
[[nodiscard]] Result<std::vector<LabelScore>, label_embeddings::ScoreError> labels_of(
    std::span<const float> embedding, const label_embeddings::LabelEmbeddings& vectors,
    const vocabulary::Vocabulary& vocabulary);

}  // namespace vornelic::tags
