/*
 * Derives a capture time from a folder name and a modification time. A file path is cut down to
 * its parent folder's name, the name is parsed into a range of days, and the range decides whether
 * the modification time is believed. No clock or local time zone is read here.
 */
#include "core/import/folder_dates.h"

#include "core/import/plan.h"

namespace vornelic::import::folder_dates {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::optional<util::CivilDate> full_day(const plan::NameDate& d) {
  if (!d.is_day()) return std::nullopt;
  return util::CivilDate{d.year, *d.month, *d.day};
}

std::int64_t start_ms(const util::CivilDate& d) { return util::days_from_civil(d.year, d.month, d.day) * kDayMs; }

}  // namespace

std::optional<DayRange> of_folder_name(std::string_view name) {
  const auto dated = plan::parse_dated_name(name);
  if (!dated) return std::nullopt;
  const auto first = full_day(dated->first);
  if (!first) return std::nullopt;
  DayRange range{*first, *first};
  // The planner writes a span as "<first> - <last>", both dashed.
  const std::string_view rest = dated->second;
  // In "- 2025-05-06" the date starts at 2, so its dashes sit at 6 and 9; the size check comes
  // first to keep both indexes in bounds.
  if (rest.size() >= 12 && rest.starts_with("- ") && rest[6] == '-' && rest[9] == '-') {
    if (auto end = plan::parse_dated_name(rest.substr(2))) {
      // An end that is not a full day, or not after the first, is ignored and leaves a one-day
      // range.
      if (auto last = full_day(end->first); last && *last > *first) range.last = *last;
    }
  }
  return range;
}

std::optional<DayRange> of_file_path(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = relative_path.substr(0, slash);
  const auto prev = folder.rfind('/');
  // Just the innermost folder counts: "2023/2023-07-14 Beach/a.jpg" is judged by "2023-07-14
  // Beach".
  return of_folder_name(prev == std::string_view::npos ? folder : folder.substr(prev + 1));
}

std::optional<std::int64_t> capture_without_exif(const std::optional<DayRange>& days,
                                                 std::optional<std::int64_t> mtime_ms) {
  if (!days) return mtime_ms;
  const std::int64_t from = start_ms(days->first) - kSlackMs;
  // Exclusive bound. For the single day 2023-07-14 the window runs from 10:00 UTC on the 13th up
  // to 14:00 UTC on the 15th.
  const std::int64_t until = start_ms(days->last) + kDayMs + kSlackMs;
  if (mtime_ms && *mtime_ms >= from && *mtime_ms < until) return mtime_ms;
  // A missing modification time ends up here too, once the folder gives a range.
  return start_ms(days->first) + kDayMs / 2;
}

}  // namespace vornelic::import::folder_dates
