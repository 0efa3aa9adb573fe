/*
 * Converts between calendar dates and day counts by splitting days into 400-year eras of 146097
 * days. Both directions share the March-based year and the offset 719468, the days from 0000-03-01
 * to 1970-01-01, so they must change together.
 */
#include "core/util/civil_date.h"

namespace vornelic::util {
namespace {

// Plain division rounds toward zero; this rounds down, so -1 ms falls on day -1, 1969-12-31, and
// not on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Eras of 400 years, with the year starting in March so the leap day comes last.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // Days before the month, counted from March: mp 0, 1, 2 give 0, 31, 61.
  const std::int64_t doy = (153 * mp + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468 + (static_cast<std::int64_t>(day) - 1);
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

CivilDate civil_from_unix_ms(std::int64_t ms) { return civil_from_days(floor_div(ms, 86'400'000)); }

}  // namespace vornelic::util
