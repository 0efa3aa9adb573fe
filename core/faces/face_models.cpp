/*
 * Runs the two face models and turns their raw tensors into detections and embeddings. Each call
 * prepares its input, takes the model's lock, runs the session, checks what came back and hands
 * plain floats to the decoder; runtime errors become inference errors on the way. The loader opens
 * both sessions and returns the pair only when both opened.
 */
#include "core/faces/face_models.h"

#include <fmt/format.h>

#include "core/faces/embedding.h"
#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"

namespace vornelic::faces {
namespace {

constexpr std::size_t kDetectorOutputs = 9;

ModelError runtime_error(const mlrt::Error& e) { return ModelError::inference(e.display()); }

}  // namespace

Result<std::vector<FaceDetection>, ModelError> ScrfdDetector::detect(const util::RgbaImage& image) const {
  // Prepared before the lock is taken, so several callers can do this work at once and only the
  // model run and the decoding wait their turn.
  const DetectorInput input = detector_input(image);
  const auto& declared = session_->outputs();
  std::lock_guard lock(run_);
  // Outputs are told apart by position alone, so a model with another count is refused before it
  // is run.
  if (declared.size() != kDetectorOutputs)
    return fail(ModelError::inference(fmt::format(
        "expected 9 outputs from the SCRFD model (3 strides × {{scores, bbox, kps}}), got {}", declared.size())));
  for (std::size_t i = 0; i < declared.size(); ++i)
    if (declared[i].name.empty()) return fail(ModelError::inference(fmt::format("model output {} has an empty name", i)));
  const mlrt::TensorView in = mlrt::TensorView::f32(input.tensor, {1, 3, kDetectorSide, kDetectorSide});
  auto outputs = session_->run(std::span(&in, 1));
  if (!outputs) return fail(runtime_error(outputs.error()));
  if (auto n = mlrt::check_output_count(*outputs, kDetectorOutputs); !n) return fail(runtime_error(n.error()));
  // These are views into the output tensors, so outputs must stay alive until decode_detections
  // has returned.
  std::array<std::span<const float>, 9> values;
  for (std::size_t i = 0; i < kDetectorOutputs; ++i) {
    // Counts are checked with the decoder's own words; the reader checks the
    // type and that every value is a number.
    auto v = mlrt::read_f32(*outputs, i);
    if (!v) return fail(runtime_error(v.error()));
    values[i] = *v;
  }
  return decode_detections(values, input.scale);
}

Result<std::vector<float>, ModelError> ArcFaceEmbedder::embed(const util::RgbaImage& face) const {
  const auto input = VORNELIC_TRY(embedder_input(face));
  // The view points into input, which has to outlive the run.
  const mlrt::TensorView in = mlrt::TensorView::f32(input, {1, 3, 112, 112});
  std::lock_guard lock(run_);
  auto outputs = session_->run(std::span(&in, 1));
  if (!outputs) return fail(runtime_error(outputs.error()));
  // front() on an empty list would be undefined. Further outputs, if there are some, are ignored.
  if (outputs->empty()) return fail(ModelError::inference("no output tensor"));
  auto v = mlrt::read_f32(outputs->front());
  if (!v) return fail(runtime_error(v.error()));
  return take_embedding(*v);
}

Result<std::shared_ptr<const FaceModels>, std::string> load_face_models(const model_download::ModelSet& set,
                                                                        const std::filesystem::path& detector,
                                                                        const std::filesystem::path& embedder,
                                                                        const mlrt::InferenceOptions& options) {
  auto d = model_session::open_session(set, detector, options);
  // A runtime failure is shown in its own words; other failures are wrapped first and so read like
  // the inference errors of a run.
  if (!d) return fail(d.error().is_runtime_failure() ? d.error().display() : ModelError::inference(d.error().display()).display());
  auto e = model_session::open_session(set, embedder, options);
  if (!e) return fail(e.error().is_runtime_failure() ? e.error().display() : ModelError::inference(e.error().display()).display());
  // Filled while still mutable, then handed out as const, so holders share the pair without being
  // able to swap a model.
  auto models = std::make_shared<FaceModels>();
  models->detector = std::make_unique<ScrfdDetector>(std::move(*d));
  models->embedder = std::make_unique<ArcFaceEmbedder>(std::move(*e));
  return std::shared_ptr<const FaceModels>(std::move(models));
}

Result<std::shared_ptr<const FaceModels>, std::string> load_face_models(const model_download::ModelSet& set,
                                                                        const mlrt::InferenceOptions& options) {
  // The set's order is a contract: file 0 is the detector, file 1 the embedder. With fewer than
  // two the indexing below would run past the end.
  if (set.files.size() < 2) return fail(std::string("the face model set is incomplete"));
  return load_face_models(set, set.models_dir / set.files[0].file_name, set.models_dir / set.files[1].file_name,
                          options);
}

}  // namespace vornelic::faces
