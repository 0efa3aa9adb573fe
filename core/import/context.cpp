/*
 * Reads the system clock as Unix milliseconds for the import code, turning a time before 1970 into
 * 0.
 */
#include "core/import/context.h"

#include <chrono>
#include <limits>

namespace vornelic::import {

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max());
}

}  // namespace vornelic::import
