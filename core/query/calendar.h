#pragma once
// The viewer's calendar as SQLite computes it for
// strftime(fmt, capture_time / 1000, 'unixepoch', <modifier>), turned around:
// which capture times (UTC milliseconds) fall on a local day, month or year.
// Lets the date queries read index ranges instead of formatting every row.
//
// A fixed offset is exact for local dates in the years 1000 to 9998 (proleptic
// Gregorian, as SQLite's own conversion is there). This machine's zone rules are
// exact where SQLite's 'localtime' applies them as they are, the years 1971 to
// 2037 (outside it SQLite borrows the rules of a similar year). Callers check
// their data lies inside before relying on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::query::calendar {

enum class Granularity { year, month, day };

// How local time relates to UTC: a fixed offset, or this machine's zone rules
// (the TZ database through localtime_r) with the offset in force at each
// instant, so a summer photo is dated with the summer offset.
class Zone {
 public:
  // A fixed offset in minutes east of UTC.
  Zone(std::int32_t offset_minutes) : fixed_(offset_minutes) {}  // NOLINT: an offset is a zone
  static Zone local();
  // After TZ changed and tzset() ran: drops what was remembered of the rules.
  static void rules_changed();

  bool is_local() const { return !fixed_; }
  // Seconds east of UTC in force at a Unix second.
  std::int64_t offset_seconds_at(std::int64_t unix_seconds) const;
  // The SQLite date modifier: "+60 minutes", or "localtime".
  std::string modifier() const;

  bool operator==(const Zone&) const = default;

 private:
  Zone() = default;
  std::optional<std::int32_t> fixed_;
};

struct LocalDate {
  std::int64_t year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// "+120 minutes", "-300 minutes", "+0 minutes".
std::string offset_modifier(std::int32_t offset_minutes);
// "%Y", "%Y-%m", "%Y-%m-%d".
std::string_view key_format(Granularity g);

// The local date of a capture time.
LocalDate local_date(std::int64_t capture_time_ms, const Zone& zone);
// The bucket key of a local date: "2024", "2024-05", "2024-05-17".
std::string key_of(const LocalDate& date, Granularity g);
// True when both dates lie in the same period of the granularity.
bool same_period(const LocalDate& a, const LocalDate& b, Granularity g);
// The local date a key names (first day of its period), when the key is exactly
// what key_of writes for some date of that granularity.
std::optional<LocalDate> parse_key(std::string_view key, Granularity g);
bool valid_date(std::int64_t year, unsigned month, unsigned day);

// Capture times [begin, end) whose local date lies in the period of `date`.
struct TimeRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
// Where a zone turns its clocks back across midnight, the period is taken from
// its first local second on.
TimeRange period_range(const LocalDate& date, Granularity g, const Zone& zone);

// Capture times [begin, end) whose Unix second, truncated as SQLite divides,
// lies in hour `hour` (hour = floor(second / 3600)); |hour| <= kMaxHour.
inline constexpr std::int64_t kMaxHour = 100'000'000'000;  // ~ year 11,400
TimeRange hour_range(std::int64_t hour);

// True when every capture time in [lo, hi] has a local date in the exact years.
bool within_exact_years(std::int64_t lo_ms, std::int64_t hi_ms, const Zone& zone);

}  // namespace vornelic::query::calendar
