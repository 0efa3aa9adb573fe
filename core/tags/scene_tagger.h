#pragma once
// One image to its labels: the scene encoder's embedding scored against the
// label vectors. A failed run and an embedding the vectors cannot be scored
// against are both failures of the model, never "no labels".
#include <atomic>
#include <memory>
#include <vector>

#include "core/tags/label_score.h"
#include "core/tags/label_vectors.h"
#include "core/tags/scene_encoder.h"
#include "core/tags/tag_pass.h"

namespace vornelic::tags {

[[nodiscard]] Result<std::vector<LabelScore>, EncodeFailure> tag_image(const SceneEncoder& encoder,
                                                                       const label_embeddings::LabelEmbeddings& vectors,
                                                                       const util::RgbaImage& image,
                                                                       const std::atomic<bool>* cancel = nullptr);

// tag_image as the pass calls it; holds the encoder and the vectors.
TagImageFn scene_tagger(std::shared_ptr<const SceneEncoder> encoder, LabelVectors vectors,
                        std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace vornelic::tags
