/*
 * Turns images into embeddings with the scene model and manages the loading of that model.
 * shared_scene_encoder keeps one encoder and goes to load_scene_encoder when the settings differ;
 * that readies the runtime, finds the file, opens a session and passes it to SceneEncoder::create
 * for the shape check. Afterwards encode_image prepares the pixels and encode_input runs the
 * model. Loading and running have separate locks: one in the shared slot, one in each encoder.
 */
#include "core/tags/scene_encoder.h"

#include <system_error>

#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"
#include "core/tags/preprocess.h"

namespace vornelic::tags {
namespace {

constexpr std::int64_t kSide = preprocess::kSceneInputSize;

// A dimension the model leaves open (-1) fits any size.
bool fits(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& wanted) {
  // The number of dimensions must agree even where sizes are open: [-1, 3, 224, 224] fits [1, 3,
  // 224, 224], [3, 224, 224] does not.
  if (shape.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] >= 0 && shape[i] != wanted[i]) return false;
  return true;
}

}  // namespace

Result<std::shared_ptr<const SceneEncoder>, std::string> SceneEncoder::create(std::shared_ptr<mlrt::Session> session) {
  const auto& inputs = session->inputs();
  const auto& outputs = session->outputs();
  // Comes before the checks that read inputs[0], which an empty list does not have; the outputs
  // get the same treatment below.
  if (inputs.empty()) return fail(std::string("inference failed: the model takes no input"));
  if (!inputs[0].is_tensor || inputs[0].type != mlrt::ElementType::f32 ||
      !fits(inputs[0].shape, {1, 3, kSide, kSide}))
    return fail("inference failed: the model's input is " + mlrt::element_type_name(inputs[0].type) + " " +
                mlrt::shape_text(inputs[0].shape) + ", not float32 [1, 3, 224, 224]");
  if (outputs.empty()) return fail(std::string("inference failed: the model reports no outputs"));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name.empty())
      return fail("inference failed: model output " + std::to_string(i) + " has an empty name");
  if (outputs[0].type != mlrt::ElementType::f32)
    return fail("inference failed: the model's output is " + mlrt::element_type_name(outputs[0].type) +
                ", not float32");
  return std::make_shared<const SceneEncoder>(std::move(session));
}

Result<std::vector<float>, SceneEncoderError> SceneEncoder::encode_image(const util::RgbaImage& image,
                                                                        const std::atomic<bool>* cancel) const {
  // The pixels are prepared before encode_input takes the lock, so one thread can resize its image
  // while another runs the model.
  const std::vector<float> input = preprocess::clip_input_tensor(preprocess::resize_center_crop(image));
  return encode_input(input, cancel);
}

Result<std::vector<float>, SceneEncoderError> SceneEncoder::encode_input(std::span<const float> input,
                                                                        const std::atomic<bool>* cancel) const {
  const mlrt::TensorView view = mlrt::TensorView::f32(input, {1, 3, kSide, kSide});
  // Held until the function returns, so the output is checked and copied out before the next run
  // can begin.
  std::lock_guard guard(lock_);
  auto outputs = session_->run(std::span<const mlrt::TensorView>(&view, 1), mlrt::RunControl{nullptr, cancel});
  if (!outputs)
    return fail(SceneEncoderError{outputs.error().message, outputs.error().kind == mlrt::ErrorKind::cancelled});
  // Every value finite; the length is the scorer's to judge.
  auto values = mlrt::read_f32(*outputs, 0, mlrt::OutputCheck{});
  if (!values) return fail(SceneEncoderError{values.error().message});
  return std::vector<float>(values->begin(), values->end());
}

Result<std::shared_ptr<const SceneEncoder>, std::string> load_scene_encoder(const model_download::ModelSet& set,
                                                                           const mlrt::InferenceOptions& options) {
  auto runtime = model_session::ensure_runtime(set);
  if (!runtime) return fail(runtime.error().message);
  if (set.files.empty()) return fail(std::string(kSceneModelMissing));
  const std::filesystem::path model = set.models_dir / set.files.front().file_name;
  // With an error code the test does not throw: a path that cannot be examined counts as a missing
  // model.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return fail(std::string(kSceneModelMissing));
  auto session = model_session::open_session(set, model, options);
  if (!session) {
    // A runtime failure keeps its own text, as it does from ensure_runtime above; other session
    // failures get the inference prefix.
    if (session.error().is_runtime_failure()) return fail(session.error().message);
    return fail("inference failed: " + session.error().message);
  }
  return SceneEncoder::create(std::move(*session));
}

Result<std::shared_ptr<const SceneEncoder>, std::string> shared_scene_encoder(const model_download::ModelSet& set,
                                                                             const mlrt::InferenceOptions& options) {
  struct Slot {
    // Guards the three fields below, which change together: the encoder and the settings it was
    // loaded for.
    std::mutex lock;
    std::shared_ptr<const SceneEncoder> encoder;
    mlrt::InferenceOptions options;
    std::filesystem::path model;
  };
  static Slot slot;
  // Held through the load too, so callers arriving together wait for one load instead of each
  // opening a session.
  std::lock_guard guard(slot.lock);
  const std::filesystem::path model =
      set.files.empty() ? std::filesystem::path() : set.models_dir / set.files.front().file_name;
  // The match is on options and path; the file's contents are not compared.
  if (slot.encoder && slot.options == options && slot.model == model) return slot.encoder;
  // A failed load returns here with the slot untouched: the failure is not kept, so the next call
  // tries again.
  auto loaded = VORNELIC_TRY(load_scene_encoder(set, options));
  // A replaced encoder lives on for as long as someone still holds its pointer.
  slot.encoder = loaded;
  slot.options = options;
  slot.model = model;
  return loaded;
}

}  // namespace vornelic::tags
