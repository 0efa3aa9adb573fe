/*
 * Answers questions about the live assets' capture times from the small summary tables of
 * catalog_indexes, without touching the asset rows. live_capture_extremes condenses the per-hour
 * counts into a CaptureExtremes, and ranges_exact then decides for one zone whether index ranges
 * can be relied on. The stamps, the clock and the marked hours tell a caller how much of an
 * earlier listing still holds. No function here opens a transaction, so a caller that needs
 * several of these reads to agree must hold one around them.
 */
#include "core/query/capture_extremes.h"

#include <fmt/format.h>

#include "core/library/catalog_indexes.h"
#include "core/query/calendar.h"
#include "core/page/errors.h"

namespace vornelic::query {

using page::catalog;
using page::check_failed;

namespace {

using library::catalog_indexes::kCaptureHoursTable;

// class 0: integer capture times by hour; 1: none; 2: any other stored type.
Result<std::int64_t, library::LibraryError> class_count(library::db::Connection& conn, int cls) {
  // SUM over no rows is NULL, which COALESCE turns into 0, so an empty class counts as zero.
  auto st = VORNELIC_TRY(catalog(
      conn.prepare(fmt::format("SELECT COALESCE(SUM(live), 0) FROM {} WHERE class = ?1", kCaptureHoursTable))));
  st.bind(1, cls);
  return catalog(st.single_int64());
}

}  // namespace

bool CaptureExtremes::ranges_exact(const calendar::Zone& zone) const {
  // These two tests come first because oldest and newest keep their default 0 when in_range is
  // false.
  if (!integers || !in_range) return false;
  if (!any) return true;
  return calendar::within_exact_years(oldest, newest, zone);
}

Result<CaptureExtremes, library::LibraryError> live_capture_extremes(library::db::Connection& conn) {
  CaptureExtremes out;
  // Set before the early returns below, so a catalog with only text or real capture times still
  // reports integers as false.
  out.integers = VORNELIC_TRY(class_count(conn, 2)) == 0;
  // Two subqueries: SQLite reads one end of the index only for a lone MIN or MAX.
  auto st = VORNELIC_TRY(catalog(conn.prepare(fmt::format(
      "SELECT (SELECT MIN(hour) FROM {0} WHERE class = 0), (SELECT MAX(hour) FROM {0} WHERE class = 0)",
      kCaptureHoursTable))));
  if (!VORNELIC_TRY(catalog(st.step()))) return out;
  const auto lo = st.column_opt_int64(0);
  const auto hi = st.column_opt_int64(1);
  // MIN and MAX over no rows still yield one row, holding NULLs: no dated asset, and any stays
  // false.
  if (!lo || !hi) return out;
  out.any = true;
  // Checked before hour_range multiplies the hour into milliseconds, which could overflow for a
  // huge value.
  if (*lo < -calendar::kMaxHour || *hi > calendar::kMaxHour) {
    out.in_range = false;
    return out;
  }
  // Hour 1 alone gives 3,600,000 to 7,199,999. Hour 0 begins at -999, since truncation puts -999
  // to -1 ms in second 0.
  out.oldest = calendar::hour_range(*lo).begin;
  out.newest = calendar::hour_range(*hi).end - 1;
  return out;
}

Result<std::vector<HourCount>, library::LibraryError> live_capture_hours(library::db::Connection& conn) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      fmt::format("SELECT hour, live FROM {} WHERE class = 0 ORDER BY hour DESC", kCaptureHoursTable))));
  std::vector<HourCount> out;
  while (VORNELIC_TRY(catalog(st.step()))) out.push_back({st.column_int64(0), st.column_int64(1)});
  return out;
}

Result<std::vector<HourCount>, library::LibraryError> live_capture_hours(library::db::Connection& conn,
                                                                     std::int64_t first, std::int64_t last) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(fmt::format(
      "SELECT hour, live FROM {} WHERE class = 0 AND hour >= ?1 AND hour <= ?2 ORDER BY hour DESC", kCaptureHoursTable))));
  st.bind(1, first).bind(2, last);
  std::vector<HourCount> out;
  while (VORNELIC_TRY(catalog(st.step()))) out.push_back({st.column_int64(0), st.column_int64(1)});
  return out;
}

Result<std::optional<ChangeClock>, library::LibraryError> read_change_clock(library::db::Connection& conn) {
  auto st = VORNELIC_TRY(catalog(
      conn.prepare(fmt::format("SELECT epoch, clock FROM {} WHERE id = 1", library::catalog_indexes::kChangesTable))));
  // A missing row is a normal answer here, unlike in read_stamps, where it is an error.
  if (!VORNELIC_TRY(catalog(st.step()))) return std::optional<ChangeClock>();
  return std::optional<ChangeClock>(ChangeClock{st.column_int64(0), st.column_int64(1)});
}

Result<std::vector<ChangedHour>, library::LibraryError> changed_hours_since(library::db::Connection& conn,
                                                                         std::int64_t clock, std::size_t limit) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(fmt::format("SELECT class, hour FROM {} WHERE clock > ?1 LIMIT ?2",
                                                          library::catalog_indexes::kChangedHoursTable))));
  // Strictly later marks only: hours marked at `clock` itself count as already seen. Without an
  // ORDER BY, a result cut off by the limit holds arbitrary hours, so only its size means
  // anything.
  st.bind(1, clock).bind(2, static_cast<std::int64_t>(limit) + 1);
  std::vector<ChangedHour> out;
  while (VORNELIC_TRY(catalog(st.step()))) out.push_back({st.column_int64(0), st.column_int64(1)});
  return out;
}

Result<BrowseStamps, library::LibraryError> read_stamps(library::db::Connection& conn) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      fmt::format("SELECT assets, thumbs, edits FROM {} WHERE id = 1", library::catalog_indexes::kStampsTable))));
  if (!VORNELIC_TRY(catalog(st.step()))) return fail(check_failed("the browsing change stamps are missing"));
  return BrowseStamps{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
}

Result<std::int64_t, library::LibraryError> live_undated_count(library::db::Connection& conn) {
  return class_count(conn, 1);
}

}  // namespace vornelic::query
