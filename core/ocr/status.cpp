/*
 * Answers two questions about text recognition: how many photos are done or waiting, and whether
 * the model files on disk allow a pass. ocr_counts reads the database and can fail. status_json
 * takes those counts with a model set, opens no connection, and folds both into one JSON report.
 */
#include "core/ocr/status.h"

#include <algorithm>

#include "core/download/model_store.h"
#include "core/library/db/pool.h"
#include "core/ocr/engine_loader.h"
#include "core/ocr/indexer.h"

namespace vornelic::ocr {

Result<OcrCounts, OcrIndexError> ocr_counts(const library::initialize::CatalogPool& pool) {
  OcrCounts counts;
  // This gets the pool rather than a connection, so it runs before this function takes a
  // connection of its own.
  counts.pending = VORNELIC_TRY(indexer::count_pending(pool, std::nullopt));
  auto conn = VORNELIC_TRY(pool->acquire());
  auto st =
      VORNELIC_TRY(conn->prepare("SELECT COUNT(*) FROM assets WHERE ocr_status = 'scanned' AND deleted_at IS NULL"));
  const std::int64_t scanned = VORNELIC_TRY(st.single_int64());
  // Clamping keeps the narrowing from wrapping: 5000000000 becomes 4294967295, where a bare cast
  // would give 705032704.
  counts.scanned = static_cast<std::uint32_t>(std::clamp<std::int64_t>(scanned, 0, 0xFFFFFFFF));
  return counts;
}

json::Value status_json(const model_download::ModelSet& set, const OcrCounts& counts) {
  const std::vector<OcrPack> installed = engine::installed_packs(set);
  const bool detector = engine::detector_installed(set);
  const bool runtime = model_store::installed_runtime(set).has_value();
  json::Value packs = json::Value::array();
  for (OcrPack pack : model_catalogue::kAllPacks) {
    json::Value entry = json::Value::object();
    entry["id"] = std::string(model_catalogue::pack_name(pack));
    entry["installed"] = std::find(installed.begin(), installed.end(), pack) != installed.end();
    packs.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["backend"] = "onnx";
  out["detector_installed"] = detector;
  out["runtime_installed"] = runtime;
  out["packs"] = std::move(packs);
  out["counts"] = json::Value::object();
  out["counts"]["pending"] = counts.pending;
  out["counts"]["scanned"] = counts.scanned;
  // A file that is there but failed to load keeps the pass from recognising
  // anything until it changes; its row carries the runtime's text.
  const auto rows = model_store::model_files_status(set);
  // With no rows this is true, so the presence of the files has to be tested separately below.
  const bool loadable = std::ranges::none_of(rows, [](const auto& r) { return r.load_error.has_value(); });
  out["will_recognize"] = detector && runtime && !installed.empty() && loadable;
  out["models"] = model_store::status_json(rows);
  return out;
}

}  // namespace vornelic::ocr
