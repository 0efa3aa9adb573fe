#pragma once
// One loaded model of the recogniser behind its own lock: runs of one model
// never overlap (each holds its buffers for the whole run), different models
// run in parallel. Holds what detection and line recognition share: building a
// session with the caller's settings, and one run of a model that takes one
// four-dimensional f32 tensor and whose first output is read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/download/model_files.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
#include "core/ocr/ocr_error.h"
#include "core/util/result.h"

namespace vornelic::ocr {

struct SingleOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major
};

class ModelSession {
 public:
  ModelSession(std::shared_ptr<mlrt::Session> session, std::filesystem::path path)
      : session_(std::move(session)), path_(std::move(path)) {}
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  const mlrt::Session& session() const { return *session_; }
  const std::filesystem::path& path() const { return path_; }

  // One run under the lock; the first declared output, checked (f32, every
  // value finite) before it is copied.
  [[nodiscard]] Result<SingleOutput, std::string> run(std::span<const float> values,
                                                      std::vector<std::int64_t> shape) const;

 private:
  std::shared_ptr<mlrt::Session> session_;
  std::filesystem::path path_;
  mutable std::mutex run_lock_;
};

}  // namespace vornelic::ocr

namespace vornelic::ocr::engine {

// The session of the model at `path` on the runtime of the set; a failure is
// ModelLoad "{path}: {cause}".
[[nodiscard]] Result<std::unique_ptr<ModelSession>, OcrError> build_session(const model_download::ModelSet& set,
                                                                            const std::filesystem::path& path,
                                                                            const mlrt::InferenceOptions& options);

// The first output of one run of the model on one f32 tensor, or a message
// the caller wraps in its own stage's error.
[[nodiscard]] Result<SingleOutput, std::string> run_single_output(const ModelSession& model,
                                                                  std::span<const float> values,
                                                                  std::vector<std::int64_t> shape);

}  // namespace vornelic::ocr::engine
