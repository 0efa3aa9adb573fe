#pragma once
// The scene encoder: the image side of the scene model, one session of the
// inference runtime that maps the 224 x 224 input to an embedding. Its shape
// is checked when it is loaded (one float input of [1, 3, 224, 224], a float
// output), so a wrong model is refused once instead of failing every photo.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/download/model_files.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::tags {

inline constexpr std::string_view kSceneModelMissing =
    "the scene model is not installed: download it under Settings \u203a Scenes and objects";

struct SceneEncoderError {
  std::string message;
  bool cancelled = false;  // the pass was cancelled while the model ran
  std::string display() const { return "inference failed: " + message; }
};

class SceneEncoder {
 public:
  // The encoder of a session whose first input and output fit.
  [[nodiscard]] static Result<std::shared_ptr<const SceneEncoder>, std::string> create(
      std::shared_ptr<mlrt::Session> session);

  // The embedding of the image (any size: it is brought to the input first).
  // `cancel` ends a run in progress.
  [[nodiscard]] Result<std::vector<float>, SceneEncoderError> encode_image(
      const util::RgbaImage& image, const std::atomic<bool>* cancel = nullptr) const;
  // The same from the input values themselves.
  [[nodiscard]] Result<std::vector<float>, SceneEncoderError> encode_input(
      std::span<const float> input, const std::atomic<bool>* cancel = nullptr) const;

  explicit SceneEncoder(std::shared_ptr<mlrt::Session> session) : session_(std::move(session)) {}

 private:
  std::shared_ptr<mlrt::Session> session_;
  mutable std::mutex lock_;  // one inference at a time
};

// Loads the scene model of the set: the runtime first (its failure text as it
// is), then the model file ("the scene model is not installed: …" when it is
// not a regular file), then the session ("inference failed: …"). Blocking.
[[nodiscard]] Result<std::shared_ptr<const SceneEncoder>, std::string> load_scene_encoder(
    const model_download::ModelSet& set, const mlrt::InferenceOptions& options);

// The process's encoder for these settings: loaded once and kept, loaded again
// only when the settings change. Blocking.
[[nodiscard]] Result<std::shared_ptr<const SceneEncoder>, std::string> shared_scene_encoder(
    const model_download::ModelSet& set, const mlrt::InferenceOptions& options);

}  // namespace vornelic::tags
