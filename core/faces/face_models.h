#pragma once
// The two face models over their runtime sessions: the detector (nine outputs,
// taken by declared position and checked by element count) and the embedder
// (the first 512 values of its first output), each run under its own lock, and
// the loading of both for the face pass.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/download/model_files.h"
#include "core/faces/analysis.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
#include "core/util/result.h"

namespace vornelic::faces {

class ScrfdDetector final : public FaceDetector {
 public:
  explicit ScrfdDetector(std::shared_ptr<mlrt::Session> session) : session_(std::move(session)) {}
  Result<std::vector<FaceDetection>, ModelError> detect(const util::RgbaImage& image) const override;

 private:
  std::shared_ptr<mlrt::Session> session_;
  mutable std::mutex run_;
};

class ArcFaceEmbedder final : public FaceEmbedder {
 public:
  explicit ArcFaceEmbedder(std::shared_ptr<mlrt::Session> session) : session_(std::move(session)) {}
  Result<std::vector<float>, ModelError> embed(const util::RgbaImage& face) const override;

 private:
  std::shared_ptr<mlrt::Session> session_;
  mutable std::mutex run_;
};

// Both models of the set's folder ("scrfd_10g_bnkps.onnx", "glintr100.onnx"),
// the runtime loaded first. Blocking. The error is a text the interface shows
// (the runtime's own when it is missing).
[[nodiscard]] Result<std::shared_ptr<const FaceModels>, std::string> load_face_models(
    const model_download::ModelSet& set, const mlrt::InferenceOptions& options);

// The same two files named explicitly (tests, the benchmark).
[[nodiscard]] Result<std::shared_ptr<const FaceModels>, std::string> load_face_models(
    const model_download::ModelSet& set, const std::filesystem::path& detector,
    const std::filesystem::path& embedder, const mlrt::InferenceOptions& options);

}  // namespace vornelic::faces
