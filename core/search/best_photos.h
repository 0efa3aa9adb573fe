#pragma once
// The photos of a text search: live assets whose search document matches an FTS5
// expression, best bm25 rank first (smallest value), ties by ascending asset id,
// at most `limit` of them. The rows are exactly those of
//
//   SELECT <grid columns>, bm25(assets_fts) AS rank FROM assets_fts
//   JOIN assets_fts_map m ON m.fts_rowid = assets_fts.rowid JOIN assets a ON a.id = m.asset_id
//   WHERE assets_fts MATCH ?1 AND a.deleted_at IS NULL ORDER BY rank ASC, a.id ASC LIMIT ?2
//
// but that statement joins every matching document to two tables before it can
// sort, which for a word in a third of a large library takes seconds. Here the
// index alone ranks the documents; only the leading rank groups are joined, and
// a large tie group is walked in asset-id order instead of being joined whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/query/asset_row.h"
#include "core/util/result.h"

namespace vornelic::search::best_photos {

// The live asset of one document (?1 its rowid). "+a.deleted_at" keeps the
// planner on the id lookup: the browsing indexes lead with deleted_at.
inline constexpr std::string_view kLiveAssetOfDocument =
    "SELECT m.asset_id FROM assets_fts_map m JOIN assets a ON a.id = m.asset_id\n"
    "WHERE m.fts_rowid = ?1 AND +a.deleted_at IS NULL";

[[nodiscard]] Result<std::vector<vornelic::query::AssetRow>, library::LibraryError> best_photos(
    library::db::Connection& conn, const std::string& expression, std::size_t limit);

}  // namespace vornelic::search::best_photos
