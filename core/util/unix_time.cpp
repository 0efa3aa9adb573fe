/*
 * Reads the system clock as a long double millisecond count, so both range checks come before the
 * cast, which is undefined for values that do not fit.
 */
#include "core/util/unix_time.h"

#include <chrono>
#include <cstdint>

namespace vornelic::util {

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
  if (ms < 0) return 0;
  if (ms >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(ms);
}

}  // namespace vornelic::util
