#pragma once
// The stored text pages: one asset_ocr row and its asset_texts rows per
// recognised photo, written together with the status "scanned" or not at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/library/initialize.h"
#include "core/ocr/index_error.h"
#include "core/ocr/page.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::ocr::indexer {

// Nothing when the asset was never recognised (no asset_ocr row).
[[nodiscard]] Result<std::optional<OcrPage>, OcrIndexError> load_ocr_page(library::db::Connection& conn,
                                                                           const Uuid& asset_id);
[[nodiscard]] Result<std::optional<OcrPage>, OcrIndexError> load_ocr_page(const library::initialize::CatalogPool& pool,
                                                                           const Uuid& asset_id);

// Replaces the asset's page and search text and sets it "scanned", in one
// transaction. A page with a non-finite number is refused before anything is
// written. `at_stage` (crash tests) hears "ocr_written" before the commit and
// "ocr_stored" after it.
[[nodiscard]] Result<void, OcrIndexError> save_ocr_page(const library::initialize::CatalogPool& pool,
                                                        const Uuid& asset_id, const OcrPage& page,
                                                        std::int64_t scanned_at,
                                                        const std::function<void(std::string_view)>& at_stage = {});

}  // namespace vornelic::ocr::indexer
