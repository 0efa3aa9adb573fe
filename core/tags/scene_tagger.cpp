/*
 * Encodes an image, scores the embedding against the label vectors with the compiled-in
 * vocabulary, and folds the failures of both steps into one EncodeFailure, whose cancelled flag is
 * taken from the encoder. scene_tagger binds the encoder, vectors and cancel flag to this as a
 * single function of the image.
 */
#include "core/tags/scene_tagger.h"

namespace vornelic::tags {

Result<std::vector<LabelScore>, EncodeFailure> tag_image(const SceneEncoder& encoder,
                                                         const label_embeddings::LabelEmbeddings& vectors,
                                                         const util::RgbaImage& image,
                                                         const std::atomic<bool>* cancel) {
  auto embedding = encoder.encode_image(image, cancel);
  if (!embedding) return fail(EncodeFailure{embedding.error().display(), embedding.error().cancelled});
  auto labels = labels_of(*embedding, vectors, vocabulary::vocabulary());
  if (!labels) return fail(EncodeFailure{"inference failed: " + label_embeddings::display(labels.error())});
  return std::move(*labels);
}

TagImageFn scene_tagger(std::shared_ptr<const SceneEncoder> encoder, LabelVectors vectors,
                        std::shared_ptr<std::atomic<bool>> cancel) {
  // The closure shares ownership of all three. The encoder and vectors must not be null; a null
  // cancel flag is passed on as a null pointer.
  return [encoder = std::move(encoder), vectors = std::move(vectors),
          cancel = std::move(cancel)](const util::RgbaImage& image) {
    return tag_image(*encoder, *vectors, image, cancel.get());
  };
}

}  // namespace vornelic::tags
