#pragma once
// The text-recognition rows of one asset: its image size, its lines and the
// recognised text of its search document, replaced together. Runs inside the
// caller's transaction; opens none itself.
#include <cstdint>
#include <string>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived {

// One stored line: its text, confidence and quad as compact JSON text.
struct ArtifactOcrLine {
  std::string text;
  double confidence = 0;
  std::string quad_json;
  bool operator==(const ArtifactOcrLine&) const = default;
};

}  // namespace vornelic::derived

namespace vornelic::derived::rows {

// Upserts asset_ocr, replaces asset_texts with the lines (line_index from 0 in
// list order) and sets the search text to the lines joined by line feeds.
[[nodiscard]] Result<void, library::LibraryError> write_ocr_rows(library::db::Connection& conn, const Uuid& asset_id,
                                                                 std::uint32_t source_w, std::uint32_t source_h,
                                                                 const std::vector<ArtifactOcrLine>& lines,
                                                                 std::int64_t scanned_at);

}  // namespace vornelic::derived::rows
