/*
 * Saves a performance mode, applies it to the compute pools and reports it as JSON with the
 * machine's cores and memory. apply_mode goes through store_and_resize, which saves before it
 * resizes, so a failed save leaves the pools as they were and nothing is broadcast.
 */
#include "app/performance.h"

#include "core/compute/pools.h"
#include "core/observability/log.h"

namespace vornelic::app::performance {
namespace {
constexpr std::string_view kTarget = "vornelic_app_lib::commands::performance";
constexpr std::uint64_t kFullMinCores = 9;
constexpr std::uint64_t kFullMinMemory = 12ull * 1024 * 1024 * 1024;
}  // namespace

compute::PerformanceMode to_compute(PerformanceMode mode) {
  switch (mode) {
    case PerformanceMode::light: return compute::PerformanceMode::light;
    case PerformanceMode::full: return compute::PerformanceMode::full;
    case PerformanceMode::auto_: break;
  }
  return compute::PerformanceMode::auto_;
}

std::string_view auto_profile(std::uint64_t logical_cores, std::uint64_t total_memory_bytes) {
  // Both limits must be met: 16 cores with 8 GiB give "light", 9 cores with exactly 12 GiB give
  // "full".
  return logical_cores >= kFullMinCores && total_memory_bytes >= kFullMinMemory ? "full" : "light";
}

Json report(PerformanceMode mode) {
  // Measured once, with the pools, on first use; read without the lock after.
  const auto& pools = compute::process_pools();
  std::uint64_t cores = pools.logical_cores;
  Json out = Json::object();
  out["mode"] = std::string(to_string(mode));
  // Depends on the machine alone, so it can read "full" while the mode is light.
  out["auto_profile"] = std::string(auto_profile(cores, pools.total_memory_bytes));
  out["logical_cores"] = cores;
  out["total_memory_bytes"] = pools.total_memory_bytes;
  return out;
}

Result<Json, std::string> store_and_resize(LibraryState& state, PerformanceMode mode) {
  if (auto stored = state.set_performance_mode(mode); !stored)
    return fail("failed to save the performance mode: " + stored.error());
  compute::set_performance_mode(to_compute(mode));
  // The mode is read back from the configuration, so the report shows what the state holds now.
  return report(state.config_snapshot().performance_mode);
}

Result<Json, std::string> apply_mode(ShellHost& shell, LibraryState& state, PerformanceMode mode) {
  Json out = VORNELIC_TRY(store_and_resize(state, mode));
  // The mode is already saved and applied by now, so a failed broadcast is only logged and the
  // caller still gets the report.
  if (auto emitted = shell.emit("performance-changed", out); !emitted)
    log::warn(kTarget, "could not announce the performance mode", {{"error", emitted.error()}});
  return out;
}

}  // namespace vornelic::app::performance
