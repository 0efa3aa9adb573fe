#pragma once
// The system clock as the catalog stores times.
#include <cstdint>

namespace vornelic::util {

// The system clock in Unix ms: 0 before the epoch, the largest value when it does
// not fit.
std::int64_t now_unix_ms();

}  // namespace vornelic::util
