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
// index alone ranks the documents (from its postings and the kept document
// sizes, see ranks); only the leading rank groups are joined, and a large tie
// group is walked in asset-id order instead of being joined whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/util/result.h"

namespace vornelic::search::best_photos {

// The live asset of one document (?1 its rowid). "+a.deleted_at" keeps the
// planner on the id lookup: the browsing indexes lead with deleted_at.
inline constexpr std::string_view kLiveAssetOfDocument =
    "SELECT m.asset_id FROM assets_fts_map m JOIN assets a ON a.id = m.asset_id\n"
    "WHERE m.fts_rowid = ?1 AND +a.deleted_at IS NULL";

struct Ranked {
  double rank;  // bm25(assets_fts) of the document
  std::int64_t rowid;
};

// Every document matching the expression with the rank bm25(assets_fts) gives
// it, ascending rowid: computed here from the phrases' postings and the kept
// document sizes (doc_sizes), by the same formula in the same order of
// operations, so the values are bit for bit those of bm25(). A prefix phrase
// that only one term of the index begins is read as that term (same postings).
// Nothing when FTS5 must rank itself (a phrase without tokens, sizes not kept).
// `conn` is in a read transaction of its own that has written nothing.
[[nodiscard]] Result<std::optional<std::vector<Ranked>>, library::LibraryError> ranks(library::db::Pool& pool,
                                                                                     library::db::Connection& conn,
                                                                                     const std::string& expression);

// `conn` is one of `pool`'s, whose kept document sizes the ranking uses.
[[nodiscard]] Result<std::vector<vornelic::page::AssetRow>, library::LibraryError> best_photos(
    library::db::Pool& pool, library::db::Connection& conn, const std::string& expression, std::size_t limit);

}  // namespace vornelic::search::best_photos
