/*
 * Reads an album's members one page at a time, ordered by position and then content hash. The
 * cursor holds both values of the last row returned, and the next call continues strictly after
 * that pair, so no offset has to be counted. Rows are decoded first; their ids then drive the
 * thumbnail lookup, after the block holding the connection has ended.
 */
#include "core/albums/page.h"

#include <string_view>
#include <vector>

#include "core/page/errors.h"
#include "core/page/thumbs.h"
#include "core/query/timeline.h"

namespace vornelic::albums::page {

using library::LibraryError;

namespace {

// Trashed assets are left out here but counted by kSummarySelect, so an album's asset_count can
// exceed the rows its pages show.
const std::string kColumns = std::string("SELECT ") + std::string(vornelic::page::asset_row::kGridColumns) +
                             ",\nm.position AS position, lower(hex(m.asset_hash)) AS hash_hex\n"
                             "FROM album_members m JOIN assets a ON a.original_hash = m.asset_hash\n"
                             "WHERE m.album_id = ?1 AND m.present = 1 AND a.deleted_at IS NULL\n";

// The hash settles the order of equal positions. Sorting by its raw bytes agrees with the
// lowercase hex text compared in kAfter, because digits sort before a-f. Both strings are built
// from kColumns at start-up, so they must stay below it.
const std::string kFirst = kColumns + "ORDER BY m.position ASC, m.asset_hash ASC LIMIT ?2";
// The range condition `m.position >= ?2` adds nothing to the rows (the OR implies
// it) but lets the index seek to the cursor's key instead of reading every member
// before it.
const std::string kAfter = kColumns +
                           "AND m.position >= ?2 AND (m.position > ?2 OR (m.position = ?2 AND "
                           "lower(hex(m.asset_hash)) > ?3))\n"
                           "ORDER BY m.position ASC, m.asset_hash ASC LIMIT ?4";

}  // namespace

Result<vornelic::page::AssetPage, LibraryError> assets_page(library::db::Pool& pool, const std::filesystem::path& root,
                                                   const Uuid& album_id, const std::optional<std::string>& cursor,
                                                   std::optional<std::uint32_t> limit) {
  const std::uint32_t n = query::timeline::effective_limit(limit);
  std::string_view key;
  std::string_view hash_text;
  if (cursor) {
    // Splits at the first bar: "a1|ff00" gives key "a1" and hash "ff00". This relies on position
    // keys holding no bar. Both views point into the caller's cursor string.
    const auto bar = cursor->find('|');
    if (bar == std::string::npos) return fail(vornelic::page::check_failed("malformed album page cursor"));
    key = std::string_view(*cursor).substr(0, bar);
    hash_text = std::string_view(*cursor).substr(bar + 1);
  }
  vornelic::page::AssetPage page;
  std::vector<Uuid> ids;
  std::string last_position;
  std::string last_hash;
  {
    auto conn = pool.acquire();
    if (!conn) return fail(vornelic::page::database_failed(conn.error()));
    auto st = VORNELIC_TRY(vornelic::page::catalog((*conn)->prepare(cursor ? kAfter : kFirst)));
    st.bind(1, album_id.to_string());
    // The limit is ?4 after a cursor but ?2 on the first page.
    if (cursor) {
      st.bind(2, key).bind(3, hash_text).bind(4, static_cast<std::int64_t>(n));
    } else {
      st.bind(2, static_cast<std::int64_t>(n));
    }
    const auto columns = VORNELIC_TRY(vornelic::page::asset_row::Columns::resolve(st));
    const int position_col = st.column_index("position");
    const int hash_col = st.column_index("hash_hex");
    while (VORNELIC_TRY(vornelic::page::catalog(st.step()))) {
      page.rows.push_back(VORNELIC_TRY(vornelic::page::asset_row::decode(st, columns)));
      ids.push_back(page.rows.back().id);
      last_position = st.column_text(position_col);
      last_hash = st.column_text(hash_col);
    }
  }
  // Only a full page gets a cursor. With n = 50, 120 visible members give pages of 50, 50 and 20,
  // the last without one; with exactly 100, the second page still has a cursor and the third is
  // empty.
  if (page.rows.size() == n) page.next_cursor = last_position + "|" + last_hash;
  page.thumbs = VORNELIC_TRY(vornelic::page::thumbs::thumbs_for_assets(pool, root, ids));
  return page;
}

}  // namespace vornelic::albums::page
