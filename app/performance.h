#pragma once
// Performance mode: remembered in config.json, applied to the compute pools,
// reported with the machine facts it was derived from.
#include <string>

#include "app/config_storage.h"
#include "app/ipc.h"
#include "app/shell_host.h"
#include "app/state.h"
#include "core/compute/performance_mode.h"
#include "core/util/result.h"

namespace vornelic::app::performance {

compute::PerformanceMode to_compute(PerformanceMode mode);
// "full" with at least 9 logical cores and 12 GiB of memory, else "light".
std::string_view auto_profile(std::uint64_t logical_cores, std::uint64_t total_memory_bytes);

// {mode, auto_profile, logical_cores, total_memory_bytes}, keys in this order.
Json report(PerformanceMode mode);
[[nodiscard]] Result<Json, std::string> store_and_resize(LibraryState& state, PerformanceMode mode);
// store_and_resize, then the "performance-changed" broadcast.
[[nodiscard]] Result<Json, std::string> apply_mode(ShellHost& shell, LibraryState& state, PerformanceMode mode);

}  // namespace vornelic::app::performance
