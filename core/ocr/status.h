#pragma once
// What the settings and the viewer ask before they offer text recognition:
// which files are there, how many photos wait, whether recognition can run.
#include <cstdint>

#include "core/download/model_files.h"
#include "core/library/initialize.h"
#include "core/ocr/index_error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::ocr {

struct OcrCounts {
  std::uint32_t pending = 0;  // photos waiting for the pass
  std::uint32_t scanned = 0;  // assets outside the trash with a page, missing files included
};

[[nodiscard]] Result<OcrCounts, OcrIndexError> ocr_counts(const library::initialize::CatalogPool& pool);

// {"backend":"onnx","detector_installed","runtime_installed","packs":[{id, installed}…],
//  "counts":{pending, scanned},"will_recognize","models":[…the set's presence rows]}
json::Value status_json(const model_download::ModelSet& set, const OcrCounts& counts);

}  // namespace vornelic::ocr
