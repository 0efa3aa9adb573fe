#pragma once
// The detection model behind the detector interface: the photo prepared at
// sides of multiples of 32, one run, the probability map checked and turned
// into boxes.
#include <filesystem>
#include <memory>

#include "core/download/model_files.h"
#include "core/mlrt/options.h"
#include "core/ocr/det.h"
#include "core/ocr/model_session.h"

namespace vornelic::ocr::det {

class DbTextDetector final : public TextDetector {
 public:
  DbTextDetector(std::unique_ptr<ModelSession> session, DbConfig config)
      : session_(std::move(session)), config_(config) {}
  [[nodiscard]] Result<std::vector<TextBox>, OcrError> detect(const util::RgbaImage& image) const override;

 private:
  std::unique_ptr<ModelSession> session_;
  DbConfig config_;
};

// The detector of the model file; a file whose inputs and outputs are not a
// detector's (a recogniser in its place) is refused here, naming the file.
[[nodiscard]] Result<std::unique_ptr<DbTextDetector>, OcrError> load_detector(const model_download::ModelSet& set,
                                                                              const std::filesystem::path& path,
                                                                              const mlrt::InferenceOptions& options);

}  // namespace vornelic::ocr::det
