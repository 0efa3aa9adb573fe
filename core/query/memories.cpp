/*
 * Finds live assets captured on a given month and day in earlier years, by one of two plans. The
 * fast plan walks the years newest first, turns each year's day into a capture-time range, counts
 * it, and reads the ranges on one connection or in groups on several. Change stamps taken with the
 * counts show whether the groups fit together; if they do not, a second round reads everything on
 * one connection. The other plan lets SQL format and compare the dates. Both fill the same
 * `Memories`.
 */
#include "core/query/memories.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/library/db/transaction.h"
#include "core/query/calendar.h"
#include "core/query/capture_extremes.h"
#include "core/page/errors.h"
#include "core/query/side_by_side.h"
#include "core/page/thumbs.h"
#include "core/util/panic.h"

namespace vornelic::query {

using page::catalog;
using page::check_failed;
using page::thumbs_json;
using page::write_rows;

namespace {

using library::LibraryError;
using library::db::Connection;
using library::db::Statement;

// ?1 is the zone modifier, ?2 the `MM-DD` text, ?3 the exclusive upper year and ?4 the row limit.
// Capture times are in milliseconds, while `unixepoch` expects seconds, hence the division by
// 1000.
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
// The rows of one local day that the reply can still take.
constexpr std::string_view kDayCount =
    "SELECT COUNT(*) FROM (SELECT 1 FROM assets WHERE deleted_at IS NULL AND capture_time >= ?1 AND capture_time < ?2 "
    "LIMIT ?3)";
constexpr std::string_view kNewestBelow =
    "SELECT MAX(capture_time) FROM assets WHERE deleted_at IS NULL AND capture_time < ?1";

// A year that does not fit 32 bits becomes 0 instead of wrapping; 2024 passes unchanged.
std::int32_t narrow_year(std::int64_t y) {
  return y < INT32_MIN || y > INT32_MAX ? 0 : static_cast<std::int32_t>(y);
}

// Serves both plans. With `year` given, each row gets that year; without it, the year comes from
// the `capture_year` column, which kAsWritten selects and kDayRange does not. Rows are appended to
// `out`, so the order of calls is the order of the reply.
Result<void, LibraryError> read_rows(Statement& st, Memories& out, std::optional<std::int32_t> year) {
  std::optional<page::asset_row::Columns> columns;
  int year_col = -1;
  while (VORNELIC_TRY(catalog(st.step()))) {
    // Column positions are resolved once, on the first row, and reused for the rest.
    if (!columns) {
      columns = VORNELIC_TRY(page::asset_row::Columns::resolve(st));
      if (!year) year_col = st.column_index("capture_year");
    }
    std::string id_text;
    out.rows.push_back(VORNELIC_TRY(page::asset_row::decode(st, *columns, &id_text)));
    const std::int32_t y = year ? *year : narrow_year(VORNELIC_TRY(catalog(st.read_int64(year_col))));
    // `rows` and `capture_year_by_id` grow by one entry each per row, so they stay parallel.
    out.capture_year_by_id.emplace_back(std::move(id_text), y);
  }
  return {};
}

Result<Memories, LibraryError> as_written(Connection& conn, const calendar::Zone& zone, unsigned month, unsigned day,
                                          std::int32_t before_year, std::uint32_t limit) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(kAsWritten)));
  // The zero padding must match strftime's `%m-%d`: month 3 and day 7 give `03-07`, whereas `3-7`
  // would match no row.
  st.bind(1, zone.modifier())
      .bind(2, fmt::format("{:02}-{:02}", month, day))
      .bind(3, static_cast<std::int64_t>(before_year))
      .bind(4, static_cast<std::int64_t>(limit));
  Memories out;
  VORNELIC_TRY_VOID(read_rows(st, out, std::nullopt));
  return out;
}

// One year's part of the reply: that year's local day and how many of its
// rows the reply takes (the limit may cut the last year short).
struct YearSlice {
  std::int32_t year = 0;
  calendar::TimeRange range;
  // At least 1 in a stored slice; it later serves as the LIMIT when the slice's rows are read.
  std::int64_t take = 0;
};

// Walks the years that hold assets, newest first, counting that year's day
// until the limit is reached; none when the calendar arithmetic is not exact
// for this catalog and zone.
Result<std::optional<std::vector<YearSlice>>, LibraryError> year_slices(Connection& conn, const calendar::Zone& zone,
                                                                       unsigned month, unsigned day,
                                                                       std::int32_t before_year, std::uint32_t limit) {
  const auto extremes = VORNELIC_TRY(live_capture_extremes(conn));
  // nullopt and an empty vector differ: nullopt sends the caller to the reference statement, while
  // an empty vector is a valid answer without rows.
  if (!extremes.ranges_exact(zone)) return std::nullopt;
  std::vector<YearSlice> out;
  if (!extremes.any) return out;
  const auto newest = calendar::local_date(extremes.newest, zone);
  const auto oldest = calendar::local_date(extremes.oldest, zone);
  // Starts at the newest year with assets or the year before `before_year`, whichever is older:
  // newest 2023 and `before_year` 2021 start at 2020. The 64-bit subtraction cannot overflow, even
  // for the smallest 32-bit year.
  std::int64_t year = std::min<std::int64_t>(newest.year, static_cast<std::int64_t>(before_year) - 1);
  auto count_st = VORNELIC_TRY(catalog(conn.prepare(kDayCount)));
  auto below = VORNELIC_TRY(catalog(conn.prepare(kNewestBelow)));
  std::int64_t left = limit;
  while (year >= oldest.year && left > 0) {
    // 29 February is missing from most years. Such a year adds no slice, but the walk still moves
    // on to older ones.
    if (calendar::valid_date(year, month, day)) {
      const auto range = calendar::period_range(calendar::LocalDate{year, month, day}, calendar::Granularity::day, zone);
      count_st.reset();
      count_st.bind(1, range.begin).bind(2, range.end).bind(3, left);
      // The count is itself capped at `left`, so `left` never drops below 0. With a limit of 10
      // and days of 6 and 7 rows, the slices take 6 and 4.
      const std::int64_t n = VORNELIC_TRY(catalog(count_st.single_int64()));
      if (n > 0) out.push_back(YearSlice{narrow_year(year), range, n});
      left -= n;
    }
    // The next older year that holds any asset.
    const auto start_of_year = calendar::period_range(calendar::LocalDate{year, 1, 1}, calendar::Granularity::year, zone);
    below.reset();
    // Asking for the newest capture before 1 January skips empty years in one step: from 2020 the
    // walk goes straight to 2015 if nothing lies between.
    below.bind(1, start_of_year.begin);
    if (!VORNELIC_TRY(catalog(below.step()))) break;
    // MAX over no rows still yields one row, holding NULL, so it is this value that tells that no
    // older asset exists.
    const auto next = below.column_opt_int64(0);
    if (!next) break;
    const auto older = calendar::local_date(*next, zone).year;
    // The year must fall on each pass, or the loop might not end and could count a day twice.
    if (older >= year) {
      // Only a zone that turns its clocks back across the new year gets here.
      VORNELIC_ASSERT(zone.is_local(), "the walk over the years moves to older years");
      return std::nullopt;
    }
    year = older;
  }
  return out;
}

// One statement is reset and bound again for each slice. Slices come newest year first and each is
// sorted by time and id, so appending them gives the same order as kAsWritten.
Result<void, LibraryError> read_slices(Connection& conn, std::span<const YearSlice> slices, Memories& out) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(kDayRange)));
  for (const auto& slice : slices) {
    st.reset();
    st.bind(1, slice.range.begin).bind(2, slice.range.end).bind(3, slice.take);
    VORNELIC_TRY_VOID(read_rows(st, out, slice.year));
  }
  return {};
}

std::vector<Uuid> ids_of(const Memories& m) {
  std::vector<Uuid> ids;
  ids.reserve(m.rows.size());
  for (const auto& row : m.rows) ids.push_back(row.id);
  return ids;
}

// Rows per side-by-side part: below this, starting one costs more than the
// rows it takes over.
constexpr std::int64_t kRowsPerPart = 128;

// The fast plan: the years and their counts from one read, the rows (and with
// `root` their thumbnail rows) read by groups of years side by side on
// connections that check they see the assets and edits that read saw (else
// everything is read again on one connection).
Result<Memories, LibraryError> fast(library::db::Pool& pool, const std::filesystem::path* root, const calendar::Zone& zone,
                                    unsigned month, unsigned day, std::int32_t before_year, std::uint32_t limit) {
  // The first round may split the work; the second cannot, because `wanted` is then 1, and it
  // returns from the block below.
  for (bool in_parts : {true, false}) {
    std::vector<YearSlice> slices;
    BrowseStamps stamps;
    std::vector<std::span<const YearSlice>> groups;
    {
      auto conn = VORNELIC_TRY(catalog(pool.acquire()));
      // Inside this transaction the stamps, the counts and any rows read on this connection come
      // from one snapshot. The block's end releases the connection before the parts acquire
      // theirs.
      auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
      stamps = VORNELIC_TRY(read_stamps(*conn));
      auto found = VORNELIC_TRY(year_slices(*conn, zone, month, day, before_year, limit));
      std::int64_t total = 0;
      if (found) {
        slices = std::move(*found);
        for (const auto& s : slices) total += s.take;
      }
      const std::size_t wanted =
          found && in_parts ? side_by_side::parts_for(pool, static_cast<std::size_t>(total), kRowsPerPart) : 1;
      // Whole years per part, about as many rows each.
      const std::int64_t per_part = (total + static_cast<std::int64_t>(wanted) - 1) / static_cast<std::int64_t>(wanted);
      std::size_t first = 0;
      std::int64_t rows = 0;
      for (std::size_t i = 0; i < slices.size() && wanted > 1; ++i) {
        rows += slices[i].take;
        // A group closes only at the end of a year. Years of 100, 80 and 120 rows in two parts
        // give `per_part` 150: the first group closes at 180 rows, the last takes 120.
        if (rows >= per_part || i + 1 == slices.size()) {
          // The spans point into `slices`, which therefore must stay unchanged and alive until the
          // parts have been read.
          groups.emplace_back(slices.data() + first, i + 1 - first);
          first = i + 1;
          rows = 0;
        }
      }
      // With nothing to split, the reply is read here, still under the snapshot that produced the
      // counts.
      if (groups.size() <= 1) {
        Memories out;
        if (found) {
          VORNELIC_TRY_VOID(read_slices(*conn, slices, out));
        } else {
          out = VORNELIC_TRY(as_written(*conn, zone, month, day, before_year, limit));
        }
        if (root != nullptr) out.thumbs = VORNELIC_TRY(page::thumbs::thumbs_on_connection(*conn, *root, ids_of(out)));
        return out;
      }
    }

    struct Portion {
      Memories memories;
      bool same_rows = false;
      bool same_thumbs = false;
    };
    // Sized before the run, so each part fills its own element without a lock.
    std::vector<Portion> parts(groups.size());
    VORNELIC_TRY_VOID(side_by_side::run(pool, groups.size(), [&](std::size_t p, Connection& conn, const BrowseStamps& seen)
                                                                  -> Result<void, LibraryError> {
      // A part that sees other stamps returns success with `same_rows` still false, so a
      // concurrent change leads to the second round and not to an error.
      if (seen.assets != stamps.assets || seen.edits != stamps.edits) return {};
      parts[p].same_rows = true;
      VORNELIC_TRY_VOID(read_slices(conn, groups[p], parts[p].memories));
      if (root != nullptr) {
        parts[p].memories.thumbs = VORNELIC_TRY(page::thumbs::thumbs_on_connection(conn, *root, ids_of(parts[p].memories)));
      }
      parts[p].same_thumbs = seen.thumbs == stamps.thumbs;
      return {};
    }));
    // Assets or edits changed between the reads: the parts may not fit together.
    if (!std::all_of(parts.begin(), parts.end(), [](const Portion& p) { return p.same_rows; })) continue;
    // Groups were cut newest year first, so joining the parts by index restores the order of a
    // single read, whichever part finished first.
    Memories out;
    for (auto& part : parts) {
      auto& m = part.memories;
      out.rows.insert(out.rows.end(), std::make_move_iterator(m.rows.begin()), std::make_move_iterator(m.rows.end()));
      out.capture_year_by_id.insert(out.capture_year_by_id.end(), std::make_move_iterator(m.capture_year_by_id.begin()),
                                    std::make_move_iterator(m.capture_year_by_id.end()));
      out.thumbs.merge(m.thumbs);
    }
    return out;
  }
  VORNELIC_PANIC("the reply on one connection always returns");
}

}  // namespace

nlohmann::ordered_json Memories::to_json() const {
  nlohmann::ordered_json j;
  write_rows(j, rows);
  j["thumbs"] = thumbs_json(thumbs);
  auto years = nlohmann::ordered_json::object();
  // The list of pairs becomes an object keyed by id text, filled in row order.
  for (const auto& [id, y] : capture_year_by_id) years[id] = y;
  j["capture_year_by_id"] = std::move(years);
  return j;
}

namespace memories {

// Checks each number by itself, so 31 February passes and simply finds nothing. The queries below
// do not call this; a caller that wants the error has to ask for it first.
Result<void, LibraryError> check_month_day(unsigned month, unsigned day) {
  if (month < 1 || month > 12)
    return fail(check_failed(fmt::format("month must be 1..=12, got {}", month), std::errc::invalid_argument));
  if (day < 1 || day > 31)
    return fail(check_failed(fmt::format("day must be 1..=31, got {}", day), std::errc::invalid_argument));
  return {};
}

Result<Memories, LibraryError> on_this_day(library::db::Pool& pool, const calendar::Zone& zone, unsigned month,
                                           unsigned day, std::int32_t before_year, std::uint32_t limit, Plan plan) {
  const std::uint32_t n = std::clamp(limit, std::uint32_t{1}, kMaxLimit);
  // A null root tells the fast plan to leave the thumbnails out.
  if (plan == Plan::fast) return fast(pool, nullptr, zone, month, day, before_year, n);
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
  return as_written(*conn, zone, month, day, before_year, n);
}

Result<Memories, LibraryError> with_thumbs(library::db::Pool& pool, const std::filesystem::path& root,
                                           const calendar::Zone& zone, unsigned month, unsigned day,
                                           std::int32_t before_year, std::uint32_t limit, Plan plan) {
  const std::uint32_t n = std::clamp(limit, std::uint32_t{1}, kMaxLimit);
  if (plan == Plan::fast) return fast(pool, &root, zone, month, day, before_year, n);
  // Clamping again inside this call leaves `n` as it is. Its connection and transaction have ended
  // when it returns, so the thumbnails are read separately and may reflect a later state than the
  // rows.
  auto out = VORNELIC_TRY(on_this_day(pool, zone, month, day, before_year, n, plan));
  out.thumbs = VORNELIC_TRY(page::thumbs::thumbs_for_assets(pool, root, ids_of(out)));
  return out;
}

}  // namespace memories
}  // namespace vornelic::query
