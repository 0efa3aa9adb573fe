#pragma once
// A script pack's recognition model behind the recogniser interface: the line
// at height 48, one run, greedy CTC over the model's dictionary.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/download/model_catalogue.h"
#include "core/download/model_files.h"
#include "core/mlrt/options.h"
#include "core/ocr/model_session.h"
#include "core/ocr/rec.h"

namespace vornelic::ocr {

using OcrPack = model_catalogue::OcrPack;

}  // namespace vornelic::ocr

namespace vornelic::ocr::rec {

class CtcTextRecognizer final : public TextRecognizer {
 public:
  CtcTextRecognizer(std::vector<std::string> dictionary, std::unique_ptr<ModelSession> session)
      : dictionary_(std::move(dictionary)), session_(std::move(session)) {}
  [[nodiscard]] Result<std::optional<LineReading>, OcrError> recognize(const util::RgbaImage& line) const override;
  const std::vector<std::string>& dictionary() const { return dictionary_; }

 private:
  std::vector<std::string> dictionary_;
  std::unique_ptr<ModelSession> session_;
};

// The recogniser of the model file with the dictionary of its `character`
// metadata. With a pack, the file must also be that pack's recogniser: its
// inputs and outputs a recogniser's, its class count its dictionary's, its
// dictionary of the pack's script; anything else is refused naming the file.
[[nodiscard]] Result<std::unique_ptr<CtcTextRecognizer>, OcrError> load_recognizer(
    const model_download::ModelSet& set, const std::filesystem::path& path, const mlrt::InferenceOptions& options,
    std::optional<OcrPack> pack = std::nullopt);

// Why a dictionary is not of the pack's script, or nothing when it is.
std::optional<std::string> script_mismatch(const std::vector<std::string>& dictionary, OcrPack pack);

}  // namespace vornelic::ocr::rec
