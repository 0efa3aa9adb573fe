/*
 * Serves one keyset page of a grid by walking index ranges in the grid's sort order. The cursor is
 * decoded into a sort value and an id, from which an ordered list of ranges is built. Those ranges
 * are read on one connection until the page is full. The last row then supplies the next cursor,
 * and the thumbnails of all collected rows are looked up in one batch. The ranges must stay
 * disjoint and in display order, since their rows are simply appended.
 */
#include "core/query/timeline.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/page/cursor.h"
#include "core/page/errors.h"

namespace vornelic::query::timeline {

using page::AssetPage;
using page::AssetRow;
using page::PageCursor;
using page::TimeCursor;
using page::catalog;

namespace {

using library::LibraryError;
using library::db::Connection;
using library::db::Statement;

// One index range of a page: its statement (ending in "LIMIT ?<limit_param>") and
// the values bound before the limit.
struct Range {
  std::string sql;
  std::function<void(Statement&)> bind;
  // The limit placeholder comes after the bound values, so this is one more than the number of
  // values that bind sets.
  int limit_param;
};

// The time column goes after the grid columns, because read_ranges looks it up by name and reports
// it beside the row.
std::string select(PageKind kind) {
  std::string sql = "SELECT " + std::string(page::asset_row::kGridColumns);
  if (kind == PageKind::recents) sql += ", a.imported_at";
  if (kind == PageKind::trash) sql += ", a.deleted_at";
  return sql + "\nFROM assets a\n";
}

// Reads the ranges in turn until `limit` rows are collected.
Result<std::vector<AssetRow>, LibraryError> read_ranges(Connection& conn, PageKind kind, const std::vector<Range>& ranges,
                                                        std::uint32_t limit,
                                                        std::vector<std::pair<std::string, std::int64_t>>& times) {
  std::vector<AssetRow> rows;
  const char* time_column = kind == PageKind::recents ? "imported_at" : "deleted_at";
  for (const auto& range : ranges) {
    // Stopping here keeps the subtraction for the next limit above zero.
    if (rows.size() >= limit) break;
    auto st = VORNELIC_TRY(catalog(conn.prepare(range.sql)));
    range.bind(st);
    // Each range is asked only for what is still missing: with a limit of 200 and 30 rows from the
    // first range, the second is bound to 170.
    st.bind(range.limit_param, static_cast<std::int64_t>(limit - rows.size()));
    std::optional<page::asset_row::Columns> columns;
    int time_col = -1;
    while (VORNELIC_TRY(catalog(st.step()))) {
      // Column positions belong to one statement, so they are resolved again for each range, at
      // its first row. A range without rows never resolves them.
      if (!columns) {
        columns = VORNELIC_TRY(page::asset_row::Columns::resolve(st));
        if (kind != PageKind::timeline) time_col = st.column_index(time_column);
      }
      std::string id_text;
      rows.push_back(VORNELIC_TRY(page::asset_row::decode(st, *columns, &id_text)));
      // One entry per row, in row order, so the last entry of times belongs to the last row.
      if (kind != PageKind::timeline) times.emplace_back(std::move(id_text), VORNELIC_TRY(catalog(st.read_int64(time_col))));
    }
  }
  return rows;
}

std::vector<Range> timeline_ranges(const std::optional<PageCursor>& cursor) {
  const std::string head = select(PageKind::timeline) + "WHERE a.deleted_at IS NULL\n";
  const std::string dated_order = "ORDER BY a.capture_time DESC, a.id ASC\n";
  const std::string undated = head + "AND a.capture_time IS NULL\n";
  auto none = [](Statement&) {};
  // Without a cursor the dated rows come first, then the undated ones. They are separate ranges
  // because a comparison with NULL is never true in SQL.
  if (!cursor) {
    return {Range{head + "AND a.capture_time IS NOT NULL\n" + dated_order + "LIMIT ?1", none, 1},
            Range{undated + "ORDER BY a.id ASC\nLIMIT ?1", none, 1}};
  }
  const std::string id = cursor->id.to_string();
  // A cursor without a sort value stands in the undated tail, so the dated rows are already behind
  // it and only larger ids remain.
  if (!cursor->sort_value) {
    return {Range{undated + "AND a.id > ?1\nORDER BY a.id ASC\nLIMIT ?2", [id](Statement& st) { st.bind(1, id); }, 2}};
  }
  const std::int64_t v = *cursor->sort_value;
  // For a cursor at time 500 and id "b", this reads the rows at 500 with an id above "b", then
  // those below 500, then the undated ones. Dropping the first range would lose photos sharing a
  // capture time across a page break.
  return {Range{head + "AND a.capture_time = ?1 AND a.id > ?2\nORDER BY a.id ASC\nLIMIT ?3",
                [v, id](Statement& st) { st.bind(1, v).bind(2, id); }, 3},
          Range{head + "AND a.capture_time < ?1\n" + dated_order + "LIMIT ?2", [v](Statement& st) { st.bind(1, v); }, 2},
          Range{undated + "ORDER BY a.id ASC\nLIMIT ?1", none, 1}};
}

// Recents and trash: one NOT NULL time column, ties by id.
std::vector<Range> time_ranges(PageKind kind, const std::optional<TimeCursor>& cursor) {
  const bool recents = kind == PageKind::recents;
  const std::string column = recents ? "a.imported_at" : "a.deleted_at";
  const std::string head = select(kind) + (recents ? "WHERE a.deleted_at IS NULL\n" : "WHERE a.deleted_at IS NOT NULL\n");
  const std::string order = "ORDER BY " + column + " DESC, a.id ASC\n";
  if (!cursor) return {Range{head + order + "LIMIT ?1", [](Statement&) {}, 1}};
  const std::int64_t v = cursor->sort_value;
  const std::string id = cursor->id.to_string();
  // The same split as in the timeline, but without an undated range: the rows tied with the
  // cursor, then the older ones.
  return {Range{head + "AND " + column + " = ?1 AND a.id > ?2\nORDER BY a.id ASC\nLIMIT ?3",
                [v, id](Statement& st) { st.bind(1, v).bind(2, id); }, 3},
          Range{head + "AND " + column + " < ?1\n" + order + "LIMIT ?2", [v](Statement& st) { st.bind(1, v); }, 2}};
}

}  // namespace

std::uint32_t effective_limit(std::optional<std::uint32_t> limit) {
  // A requested 0 becomes 1, so a page is never asked for zero rows and the full-page test in
  // page() cannot succeed on an empty result.
  return std::clamp(limit.value_or(kDefaultLimit), std::uint32_t{1}, kMaxLimit);
}

std::string_view times_member(PageKind kind) {
  switch (kind) {
    case PageKind::recents: return "imported_at_unix_ms";
    case PageKind::trash: return "deleted_at_unix_ms";
    case PageKind::timeline: return {};
  }
  return {};
}

Result<AssetPage, LibraryError> page(library::db::Pool& pool, const std::filesystem::path& root, PageKind kind,
                                    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
  const std::uint32_t n = effective_limit(limit);
  std::vector<Range> ranges;
  if (kind == PageKind::timeline) {
    std::optional<PageCursor> c;
    if (cursor) c = VORNELIC_TRY(PageCursor::decode(*cursor));
    ranges = timeline_ranges(c);
  } else {
    std::optional<TimeCursor> c;
    if (cursor) {
      c = kind == PageKind::recents ? VORNELIC_TRY(page::assets_page_recents::decode_cursor(*cursor))
                                    : VORNELIC_TRY(page::assets_page_deleted::decode_cursor(*cursor));
    }
    ranges = time_ranges(kind, c);
  }

  AssetPage out;
  {
    // This scope gives up the connection before the thumbnail lookup, which is handed the pool
    // itself.
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    out.rows = VORNELIC_TRY(read_ranges(*conn, kind, ranges, n, out.row_times));
  }
  // A full page may also be the last one, in which case the next request returns no rows and no
  // cursor. A short page proves that the ranges ran out.
  if (out.rows.size() == n) {
    const AssetRow& last = out.rows.back();
    if (kind == PageKind::timeline) {
      out.next_cursor = PageCursor::encode(last.capture_time, last.id);
    } else {
      out.next_cursor = page::assets_page_deleted::encode_cursor(out.row_times.back().second, last.id);
    }
  }
  std::vector<Uuid> ids;
  ids.reserve(out.rows.size());
  for (const auto& r : out.rows) ids.push_back(r.id);
  out.thumbs = VORNELIC_TRY(page::thumbs::thumbs_for_assets(pool, root, ids));
  return out;
}

}  // namespace vornelic::query::timeline
