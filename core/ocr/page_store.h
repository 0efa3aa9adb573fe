#pragma once
// The stored text pages: one asset_ocr row and its asset_texts rows per
// recognised photo, written together with the status "scanned" or not at all.
#include <cstdint>
#include <optional>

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
// written.
[[nodiscard]] Result<void, OcrIndexError> save_ocr_page(const library::initialize::CatalogPool& pool,
                                                        const Uuid& asset_id, const OcrPage& page,
                                                        std::int64_t scanned_at);

}  // namespace vornelic::ocr::indexer
