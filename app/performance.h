#pragma once
// Performance mode: remembered in config.json, applied to the compute pools,
// reported with the machine facts it was derived from.
#include <string>

#include "app/config_storage.h"
#include "app/ipc.h"
#include "app/shell_host.h"
#include "app/state.h"
#include "core/util/result.h"

namespace vornelic::app::performance {

// {mode, auto_profile, logical_cores, total_memory_bytes}, keys in this order.
Json report(PerformanceMode mode);
[[nodiscard]] Result<Json, std::string> store_and_resize(LibraryState& state, PerformanceMode mode);
// store_and_resize, then the "performance-changed" broadcast.
[[nodiscard]] Result<Json, std::string> apply_mode(ShellHost& shell, LibraryState& state, PerformanceMode mode);

}  // namespace vornelic::app::performance
