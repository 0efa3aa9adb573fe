#pragma once
// Proleptic Gregorian calendar arithmetic on days since 1970-01-01.
#include <cstdint>

namespace vornelic::util {

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1-12
  std::uint32_t day = 1;    // 1-31

  auto operator<=>(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
// 28 to 31; 0 for a month outside 1-12.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

// Days since 1970-01-01 of the date; a day past the month's end runs on into the
// next month. Years within +-2^40 keep the arithmetic exact.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
CivilDate civil_from_days(std::int64_t days);

// The date of a Unix millisecond time, days taken toward minus infinity.
CivilDate civil_from_unix_ms(std::int64_t ms);

}  // namespace vornelic::util
