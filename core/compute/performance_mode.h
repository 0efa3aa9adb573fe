#pragma once
// The user's choice of how much of the machine Vornelic may use. Stored as one
// byte; the values are part of the stored configuration and must not change.
#include <cstdint>

namespace vornelic::compute {

enum class PerformanceMode : std::uint8_t {
  auto_ = 0,  // light on a small machine, full otherwise
  light = 1,
  full = 2,
};

}  // namespace vornelic::compute
