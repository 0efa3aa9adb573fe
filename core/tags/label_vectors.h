#pragma once
// The label vectors this program scores with, or why it has none. They are
// built in only when the build was given a label-embeddings file; test runs
// (VORNELIC_TEST set) may name a generated one in VORNELIC_TEST_LABEL_EMBEDDINGS
// instead. Either way they are checked against the compiled-in vocabulary on
// first use (digest, rows, dimension, unit vectors) and refused on any misfit:
// vectors of another vocabulary give wrong tags without a sound.
#include <memory>
#include <string>
#include <string_view>

#include "core/tags/label_embeddings.h"
#include "core/util/result.h"

namespace vornelic::tags {

inline constexpr const char* kTestLabelEmbeddingsVariable = "VORNELIC_TEST_LABEL_EMBEDDINGS";

using LabelVectors = std::shared_ptr<const label_embeddings::LabelEmbeddings>;

// Once per process; the failure is the text shown wherever tagging is offered.
const Result<LabelVectors, std::string>& label_vectors();

// What label_vectors() does with `bytes` (empty: none built in).
[[nodiscard]] Result<LabelVectors, std::string> load_label_vectors(std::string_view bytes);

}  // namespace vornelic::tags
