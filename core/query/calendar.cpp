#include "core/query/calendar.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

namespace vornelic::query::calendar {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kFirstExactYear = 1000;
constexpr std::int64_t kLastExactYear = 9998;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

LocalDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return LocalDate{y + (m <= 2), m, d};
}

// The local seconds of a capture time: SQLite divides the milliseconds by 1000
// with truncation toward zero, then adds the offset in force at that second.
std::int64_t local_seconds(std::int64_t ms, const Zone& zone) {
  const std::int64_t s = ms / 1000;
  return s + zone.offset_seconds_at(s);
}

// The smallest capture time whose truncated seconds are at least `s`.
std::int64_t first_ms_of_second(std::int64_t s) { return s > 0 ? s * 1000 : s * 1000 - 999; }

// The first Unix second whose local time is at least `local` (local seconds).
std::int64_t first_second_at(std::int64_t local, const Zone& zone) {
  const auto at = [&](std::int64_t s) { return s + zone.offset_seconds_at(s); };
  std::int64_t s = local - zone.offset_seconds_at(local);
  s = local - zone.offset_seconds_at(s);
  if (!zone.is_local() || (at(s) >= local && at(s - 1) < local)) return s;
  // Next to a change of offset (clocks moved forward over `local`): search the
  // window every offset leaves, at(lo) < local <= at(hi).
  constexpr std::int64_t kSpan = 27 * 3600;
  std::int64_t lo = local - kSpan;
  std::int64_t hi = local + kSpan;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (at(mid) >= local ? hi : lo) = mid;
  }
  return hi;
}

// 1970-01-01 to 2038-01-01 UTC: where SQLite's 'localtime' asks localtime_r
// for the instant itself.
constexpr std::int64_t kLocaltimeFirstMs = 0;
constexpr std::int64_t kLocaltimeEndMs = 2'145'916'800'000;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> rules_generation{0};
}  // namespace

Zone Zone::local() { return Zone(); }

void Zone::rules_changed() { rules_generation.fetch_add(1, std::memory_order_relaxed); }

std::int64_t Zone::offset_seconds_at(std::int64_t unix_seconds) const {
  if (fixed_) return static_cast<std::int64_t>(*fixed_) * 60;
  // The summary's hours arrive in order and mostly share an offset with
  // their neighbours: remember the last hour asked for on this thread.
  struct Seen {
    std::int64_t hour = INT64_MIN;
    std::int64_t offset = 0;
    std::uint64_t generation = 0;
  };
  thread_local Seen seen;
  const std::int64_t hour = floor_div(unix_seconds, 3600);
  const std::uint64_t generation = rules_generation.load(std::memory_order_relaxed);
  if (hour == seen.hour && generation == seen.generation) return seen.offset;
  // Offsets change on whole hours nearly everywhere; an hour whose ends
  // disagree is asked second by second.
  const auto ask = [](std::int64_t s) -> std::int64_t {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  };
  const std::int64_t first = ask(hour * 3600);
  if (ask(hour * 3600 + 3599) != first) return ask(unix_seconds);
  seen = Seen{hour, first, generation};
  return first;
}

std::string Zone::modifier() const { return fixed_ ? offset_modifier(*fixed_) : std::string("localtime"); }

std::string offset_modifier(std::int32_t offset_minutes) {
  return fmt::format("{}{} minutes", offset_minutes < 0 ? "" : "+", offset_minutes);
}

std::string_view key_format(Granularity g) {
  switch (g) {
    case Granularity::year: return "%Y";
    case Granularity::month: return "%Y-%m";
    case Granularity::day: return "%Y-%m-%d";
  }
  return "%Y";
}

LocalDate local_date(std::int64_t capture_time_ms, const Zone& zone) {
  return civil_from_days(floor_div(local_seconds(capture_time_ms, zone), kSecondsPerDay));
}

std::string key_of(const LocalDate& date, Granularity g) {
  switch (g) {
    case Granularity::year: return fmt::format("{:04}", date.year);
    case Granularity::month: return fmt::format("{:04}-{:02}", date.year, date.month);
    case Granularity::day: return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  }
  return {};
}

bool same_period(const LocalDate& a, const LocalDate& b, Granularity g) {
  return a.year == b.year && (g == Granularity::year || a.month == b.month) && (g != Granularity::day || a.day == b.day);
}

bool valid_date(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

std::optional<LocalDate> parse_key(std::string_view key, Granularity g) {
  const std::size_t want = g == Granularity::year ? 4 : g == Granularity::month ? 7 : 10;
  if (key.size() != want || !digits(key.substr(0, 4))) return std::nullopt;
  LocalDate date;
  date.year = std::stoll(std::string(key.substr(0, 4)));
  if (g != Granularity::year) {
    if (key[4] != '-' || !digits(key.substr(5, 2))) return std::nullopt;
    date.month = static_cast<unsigned>(std::stoul(std::string(key.substr(5, 2))));
  }
  if (g == Granularity::day) {
    if (key[7] != '-' || !digits(key.substr(8, 2))) return std::nullopt;
    date.day = static_cast<unsigned>(std::stoul(std::string(key.substr(8, 2))));
  }
  if (!valid_date(date.year, date.month, date.day)) return std::nullopt;
  return date;
}

TimeRange period_range(const LocalDate& date, Granularity g, const Zone& zone) {
  std::int64_t first = 0;
  std::int64_t next = 0;
  switch (g) {
    case Granularity::year:
      first = days_from_civil(date.year, 1, 1);
      next = days_from_civil(date.year + 1, 1, 1);
      break;
    case Granularity::month:
      first = days_from_civil(date.year, date.month, 1);
      next = date.month == 12 ? days_from_civil(date.year + 1, 1, 1) : days_from_civil(date.year, date.month + 1, 1);
      break;
    case Granularity::day:
      first = days_from_civil(date.year, date.month, date.day);
      next = first + 1;
      break;
  }
  return TimeRange{first_ms_of_second(first_second_at(first * kSecondsPerDay, zone)),
                   first_ms_of_second(first_second_at(next * kSecondsPerDay, zone))};
}

TimeRange hour_range(std::int64_t hour) {
  return TimeRange{first_ms_of_second(hour * 3600), first_ms_of_second((hour + 1) * 3600)};
}

bool within_exact_years(std::int64_t lo_ms, std::int64_t hi_ms, const Zone& zone) {
  if (zone.is_local()) return lo_ms >= kLocaltimeFirstMs && hi_ms < kLocaltimeEndMs;
  // Far outside any calendar: keep the arithmetic below from overflowing.
  constexpr std::int64_t kBound = 400'000'000'000'000;  // ~ year 14,600 in ms
  if (lo_ms < -kBound || hi_ms > kBound) return false;
  return local_date(lo_ms, zone).year >= kFirstExactYear && local_date(hi_ms, zone).year <= kLastExactYear;
}

}  // namespace vornelic::query::calendar
