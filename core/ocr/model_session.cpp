/*
 * Runs a recogniser model on one tensor and hands back a copy of its first output. Sessions are
 * opened through build_session, and run_single_output forwards to the locked run of the model.
 * Errors of a run are plain messages without a stage, left for the caller to wrap.
 */
#include "core/ocr/model_session.h"

#include <fmt/format.h>

#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"

namespace vornelic::ocr {

Result<SingleOutput, std::string> ModelSession::run(std::span<const float> values,
                                                    std::vector<std::int64_t> shape) const {
  // A view of the caller's values, which must stay in place until the run returns.
  const mlrt::TensorView input = mlrt::TensorView::f32(values, std::move(shape));
  // Held until the result has been built, so the output is copied before another run of this model
  // can start.
  const std::lock_guard lock(run_lock_);
  const auto& outputs = session_->outputs();
  if (outputs.empty()) return fail(std::string("the model reports no outputs"));
  // Every declared output needs a name, even though only the first is read; one unnamed output
  // fails the call before the model runs.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name.empty()) return fail(fmt::format("model output {} has an empty name", i));
  auto ran = session_->run(std::span(&input, 1));
  if (!ran) return fail(ran.error().display());
  if (ran->empty()) return fail(fmt::format("missing output tensor `{}`", outputs[0].name));
  // The type and every value checked before anything is read.
  auto read = mlrt::read_f32(*ran, 0);
  if (!read) return fail(read.error().display());
  return SingleOutput{(*ran)[0].shape(), std::vector<float>(read->begin(), read->end())};
}

}  // namespace vornelic::ocr

namespace vornelic::ocr::engine {

Result<std::unique_ptr<ModelSession>, OcrError> build_session(const model_download::ModelSet& set,
                                                              const std::filesystem::path& path,
                                                              const mlrt::InferenceOptions& options) {
  auto session = model_session::open_session(set, path, options);
  if (!session) return fail(OcrError::model_load(fmt::format("{}: {}", path.string(), session.error().display())));
  // Built in place on the heap: ModelSession holds a mutex and has its copying deleted, so it can
  // be neither copied nor moved.
  return std::make_unique<ModelSession>(std::move(*session), path);
}

Result<SingleOutput, std::string> run_single_output(const ModelSession& model, std::span<const float> values,
                                                    std::vector<std::int64_t> shape) {
  return model.run(values, std::move(shape));
}

}  // namespace vornelic::ocr::engine
