#pragma once
// The search document of an asset: a contentless FTS5 row plus its shadow row in
// assets_fts_map, which holds the indexed texts so that old tokens can be removed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::search::fts_writer {

struct FtsRow {
  std::int64_t fts_rowid = 0;
  std::string filename, place, exif_text, person_names, ocr_text, tag_text;
};

[[nodiscard]] Result<std::optional<FtsRow>, library::LibraryError> load_row(library::db::Connection& conn,
                                                                            std::string_view asset_id);
// Creates or replaces the asset's document, keeping its rowid.
[[nodiscard]] Result<void, library::LibraryError> write_row(library::db::Connection& conn, std::string_view asset_id,
                                                            const FtsRow& texts);

}  // namespace vornelic::search::fts_writer
