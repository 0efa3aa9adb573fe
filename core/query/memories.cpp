#include "core/query/memories.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/library/db/transaction.h"
#include "core/query/calendar.h"
#include "core/query/capture_extremes.h"
#include "core/query/errors.h"
#include "core/util/panic.h"

namespace vornelic::query {

namespace {

using library::LibraryError;
using library::db::Connection;
using library::db::Statement;

constexpr std::string_view kAsWritten =
    "SELECT a.id, a.kind, a.width, a.height, a.duration_ms, a.capture_time,\n"
    "a.orientation, a.favorite, a.rating,\n"
    "CAST(strftime('%Y', a.capture_time / 1000, 'unixepoch', ?1) AS INTEGER) AS capture_year,\n"
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits, a.missing_since IS NOT NULL AS missing\n"
    "FROM assets a\n"
    "WHERE a.deleted_at IS NULL\n"
    "AND a.capture_time IS NOT NULL\n"
    "AND strftime('%m-%d', a.capture_time / 1000, 'unixepoch', ?1) = ?2\n"
    "AND CAST(strftime('%Y', a.capture_time / 1000, 'unixepoch', ?1) AS INTEGER) < ?3\n"
    "ORDER BY capture_year DESC, a.capture_time ASC, a.id ASC\n"
    "LIMIT ?4";

// One local day of one year: a range of the capture-time index, which holds
// the few rows of that day.
constexpr std::string_view kDayRange =
    "SELECT a.id, a.kind, a.width, a.height, a.duration_ms, a.capture_time, a.orientation, a.favorite, a.rating,\n"
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits, a.missing_since IS NOT NULL AS missing\n"
    "FROM assets a\n"
    "WHERE a.deleted_at IS NULL AND a.capture_time >= ?1 AND a.capture_time < ?2\n"
    "ORDER BY a.capture_time ASC, a.id ASC\n"
    "LIMIT ?3";
constexpr std::string_view kNewestBelow =
    "SELECT MAX(capture_time) FROM assets WHERE deleted_at IS NULL AND capture_time < ?1";

std::int32_t narrow_year(std::int64_t y) {
  return y < INT32_MIN || y > INT32_MAX ? 0 : static_cast<std::int32_t>(y);
}

Result<void, LibraryError> read_rows(Statement& st, Memories& out, std::optional<std::int32_t> year) {
  std::optional<asset_row::Columns> columns;
  int year_col = -1;
  while (VORNELIC_TRY(catalog(st.step()))) {
    if (!columns) {
      columns = VORNELIC_TRY(asset_row::Columns::resolve(st));
      if (!year) year_col = st.column_index("capture_year");
    }
    std::string id_text;
    out.rows.push_back(VORNELIC_TRY(asset_row::decode(st, *columns, &id_text)));
    const std::int32_t y = year ? *year : narrow_year(VORNELIC_TRY(catalog(st.read_int64(year_col))));
    out.capture_year_by_id.emplace_back(std::move(id_text), y);
  }
  return {};
}

Result<Memories, LibraryError> as_written(Connection& conn, std::int32_t offset, unsigned month, unsigned day,
                                          std::int32_t before_year, std::uint32_t limit) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(kAsWritten)));
  st.bind(1, calendar::offset_modifier(offset))
      .bind(2, fmt::format("{:02}-{:02}", month, day))
      .bind(3, static_cast<std::int64_t>(before_year))
      .bind(4, static_cast<std::int64_t>(limit));
  Memories out;
  VORNELIC_TRY_VOID(read_rows(st, out, std::nullopt));
  return out;
}

// Walks the years that hold assets, newest first, reading that year's day.
Result<Memories, LibraryError> fast(Connection& conn, std::int32_t offset, unsigned month, unsigned day,
                                    std::int32_t before_year, std::uint32_t limit) {
  const auto extremes = VORNELIC_TRY(live_capture_extremes(conn));
  if (!extremes.ranges_exact(offset)) return as_written(conn, offset, month, day, before_year, limit);
  Memories out;
  if (!extremes.any) return out;
  const auto newest = calendar::local_date(extremes.newest, offset);
  const auto oldest = calendar::local_date(extremes.oldest, offset);
  std::int64_t year = std::min<std::int64_t>(newest.year, static_cast<std::int64_t>(before_year) - 1);
  auto range_st = VORNELIC_TRY(catalog(conn.prepare(kDayRange)));
  auto below = VORNELIC_TRY(catalog(conn.prepare(kNewestBelow)));
  while (year >= oldest.year && out.rows.size() < limit) {
    if (calendar::valid_date(year, month, day)) {
      const auto range = calendar::period_range(calendar::LocalDate{year, month, day}, calendar::Granularity::day, offset);
      range_st.reset();
      range_st.bind(1, range.begin).bind(2, range.end).bind(3, static_cast<std::int64_t>(limit - out.rows.size()));
      VORNELIC_TRY_VOID(read_rows(range_st, out, narrow_year(year)));
    }
    // The next older year that holds any asset.
    const auto start_of_year = calendar::period_range(calendar::LocalDate{year, 1, 1}, calendar::Granularity::year, offset);
    below.reset();
    below.bind(1, start_of_year.begin);
    if (!VORNELIC_TRY(catalog(below.step()))) break;
    const auto next = below.column_opt_int64(0);
    if (!next) break;
    const auto older = calendar::local_date(*next, offset).year;
    VORNELIC_ASSERT(older < year, "the walk over the years moves to older years");
    year = older;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json Memories::to_json() const {
  nlohmann::ordered_json j;
  write_rows(j, rows);
  j["thumbs"] = thumbs_json(thumbs);
  auto years = nlohmann::ordered_json::object();
  for (const auto& [id, y] : capture_year_by_id) years[id] = y;
  j["capture_year_by_id"] = std::move(years);
  return j;
}

namespace memories {

Result<void, LibraryError> check_month_day(unsigned month, unsigned day) {
  if (month < 1 || month > 12)
    return fail(check_failed(fmt::format("month must be 1..=12, got {}", month), std::errc::invalid_argument));
  if (day < 1 || day > 31)
    return fail(check_failed(fmt::format("day must be 1..=31, got {}", day), std::errc::invalid_argument));
  return {};
}

Result<Memories, LibraryError> on_this_day(library::db::Pool& pool, std::int32_t offset_minutes, unsigned month,
                                           unsigned day, std::int32_t before_year, std::uint32_t limit, Plan plan) {
  const std::uint32_t n = std::clamp(limit, std::uint32_t{1}, kMaxLimit);
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
  if (plan == Plan::as_written) return as_written(*conn, offset_minutes, month, day, before_year, n);
  return fast(*conn, offset_minutes, month, day, before_year, n);
}

}  // namespace memories
}  // namespace vornelic::query
