/*
 * Assembles the text engine from files on disk and hands back a message when that fails. The steps
 * run in a fixed order: the runtime, the presence tests, then the models themselves. The first
 * failure ends the load, and the models already built are released with it.
 */
#include "core/ocr/engine_loader.h"

#include <system_error>

#include "core/mlrt/runtime.h"
#include "core/model_session/ready_session.h"
#include "core/ocr/detector.h"

namespace vornelic::ocr::engine {
namespace {

// The error_code form reports a failed lookup as false instead of throwing, so an unreadable
// folder counts as not installed.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool in_set(const model_download::ModelSet& set, std::string_view file_name) {
  for (const auto& file : set.files)
    if (file.file_name == file_name) return true;
  return false;
}

}  // namespace

Result<model_download::ModelSet, model_store::ModelStoreError> model_files_for_packs(std::span<const OcrPack> packs) {
  return model_catalogue::text_set(packs);
}

std::vector<OcrPack> installed_packs(const model_download::ModelSet& set) {
  std::vector<OcrPack> out;
  for (OcrPack pack : model_catalogue::kAllPacks) {
    const std::string name = model_catalogue::text_recognizer(pack).file_name;
    // Both tests count: a recogniser file that lies in the folder but is not part of this set is
    // passed over.
    if (in_set(set, name) && regular_file_at(set.models_dir / name)) out.push_back(pack);
  }
  return out;
}

bool detector_installed(const model_download::ModelSet& set) {
  const std::string name = model_catalogue::text_detector().file_name;
  return in_set(set, name) && regular_file_at(set.models_dir / name);
}

Result<std::shared_ptr<const OcrEngine>, std::string> load_ocr_engine(const model_download::ModelSet& set,
                                                                      const mlrt::InferenceOptions& options) {
  if (auto runtime = model_session::ensure_runtime(set); !runtime) return fail(runtime.error().display());
  const std::filesystem::path detector_path = set.models_dir / model_catalogue::text_detector().file_name;
  // Tested before loading, so a missing download gets its own text and not a load error.
  if (!regular_file_at(detector_path)) return fail(std::string(kDetectorMissing));
  const std::vector<OcrPack> packs = installed_packs(set);
  if (packs.empty()) return fail(std::string(kNoPack));
  const auto failure = [](const OcrError& e) { return mlrt::runtime_load_error(e.display()); };
  auto detector = det::load_detector(set, detector_path, options);
  if (!detector) return fail(failure(detector.error()));
  std::vector<std::unique_ptr<TextRecognizer>> recognisers;
  // One recogniser that fails to load fails the whole engine, even when the others load; its pack
  // is not skipped.
  for (OcrPack pack : packs) {
    auto recognizer = rec::load_recognizer(set, set.models_dir / model_catalogue::text_recognizer(pack).file_name,
                                           options, pack);
    if (!recognizer) return fail(failure(recognizer.error()));
    recognisers.push_back(std::move(*recognizer));
  }
  return std::shared_ptr<const OcrEngine>(std::make_shared<PackEngine>(std::move(recognisers), std::move(*detector)));
}

Result<std::shared_ptr<const OcrEngine>, std::string> load_ocr_engine(const mlrt::InferenceOptions& options) {
  // Asks for all packs, though few may be present; installed_packs narrows the set down later.
  auto set = model_files_for_packs(model_catalogue::kAllPacks);
  if (!set) return fail(set.error().display());
  return load_ocr_engine(*set, options);
}

}  // namespace vornelic::ocr::engine
