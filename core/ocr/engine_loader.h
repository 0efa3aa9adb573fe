#pragma once
// Building the engine from the models folder: the runtime, the detector, and
// one recogniser per installed pack in pack order. Which packs are installed
// is a presence test of their files; a damaged file fails when it is loaded.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/download/model_catalogue.h"
#include "core/download/model_files.h"
#include "core/download/model_store.h"
#include "core/mlrt/options.h"
#include "core/ocr/pack_engine.h"
#include "core/ocr/recognizer.h"
#include "core/util/result.h"

namespace vornelic::ocr::engine {

inline constexpr std::string_view kDetectorMissing =
    "the Live Text detector is not installed \u2014 download it under Settings \u203a Live Text";
inline constexpr std::string_view kNoPack =
    "no Live Text language pack is installed \u2014 download one under Settings \u203a Live Text";

// The detector, then the recogniser of each pack asked for (each file once),
// with the runtime package.
[[nodiscard]] Result<model_download::ModelSet, model_store::ModelStoreError> model_files_for_packs(
    std::span<const OcrPack> packs);

// The packs of the set whose recogniser file is a regular file in its folder, in pack order.
std::vector<OcrPack> installed_packs(const model_download::ModelSet& set);
bool detector_installed(const model_download::ModelSet& set);

// The engine of everything installed in the set's folder, or the text of why not.
[[nodiscard]] Result<std::shared_ptr<const OcrEngine>, std::string> load_ocr_engine(
    const model_download::ModelSet& set, const mlrt::InferenceOptions& options);
// The same for the models folder of this user.
[[nodiscard]] Result<std::shared_ptr<const OcrEngine>, std::string> load_ocr_engine(
    const mlrt::InferenceOptions& options);

}  // namespace vornelic::ocr::engine
