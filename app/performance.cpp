#include "app/performance.h"

#include "app/compute_bridge.h"
#include "core/observability/log.h"

namespace vornelic::app::performance {
namespace {
constexpr std::string_view kTarget = "vornelic_app_lib::commands::performance";
}

Json report(PerformanceMode mode) {
  const auto& facts = compute_bridge::machine_facts();
  Json out = Json::object();
  out["mode"] = std::string(to_string(mode));
  out["auto_profile"] = compute_bridge::to_string(compute_bridge::auto_profile(facts));
  out["logical_cores"] = facts.logical_cores;
  out["total_memory_bytes"] = facts.total_memory_bytes;
  return out;
}

Result<Json, std::string> store_and_resize(LibraryState& state, PerformanceMode mode) {
  if (auto stored = state.set_performance_mode(mode); !stored)
    return fail("failed to save the performance mode: " + stored.error());
  compute_bridge::set_performance_mode(mode);
  return report(state.config_snapshot().performance_mode);
}

Result<Json, std::string> apply_mode(ShellHost& shell, LibraryState& state, PerformanceMode mode) {
  Json out = VORNELIC_TRY(store_and_resize(state, mode));
  if (auto emitted = shell.emit("performance-changed", out); !emitted)
    log::warn(kTarget, "could not announce the performance mode", {{"error", emitted.error()}});
  return out;
}

}  // namespace vornelic::app::performance
