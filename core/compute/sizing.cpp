#include "core/compute/sizing.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vornelic::compute {
namespace {
// Memory is counted in units of 4 GiB: one background thread per unit at most,
// and the full profile needs three of them (12 GiB).
constexpr std::uint64_t kMemoryUnit = 4294967296ULL;
}  // namespace

PoolSizes pool_sizes(std::size_t logical_cores, std::uint64_t total_memory_bytes, PerformanceMode mode) {
  const std::size_t cores = std::max<std::size_t>(logical_cores, 1);
  const std::uint64_t whole_units = total_memory_bytes / kMemoryUnit;
  const std::size_t units = static_cast<std::size_t>(std::max<std::uint64_t>(whole_units, 1));
  const bool light =
      mode == PerformanceMode::light || (mode == PerformanceMode::auto_ && (cores < 9 || whole_units < 3));

  PoolSizes sizes;
  if (light) {
    // Leave two cores to the rest of the system once there are enough of them.
    sizes.foreground_threads = cores < 4 ? 1 : cores - 2;
    sizes.background_threads =
        sizes.foreground_threads < 4
            ? 1
            : std::min({sizes.foreground_threads / 4, units, std::size_t{2}});
    sizes.foreground_inference_threads = std::min<std::size_t>(sizes.foreground_threads, 4);
    sizes.background_inference_threads = 1;
    sizes.parallel_background_passes = false;
    sizes.ignore_ui_activity = false;
  } else {
    sizes.foreground_threads = cores;
    sizes.background_threads = std::min(units, std::max<std::size_t>(1, cores / 4));
    sizes.foreground_inference_threads =
        std::max(std::min<std::size_t>(cores, 4), std::min<std::size_t>(cores / 2, 8));
    sizes.background_inference_threads = std::min<std::size_t>(cores, 4);
    sizes.parallel_background_passes = true;
    sizes.ignore_ui_activity = true;
  }
  return sizes;
}

std::size_t available_cores() {
  // The affinity mask can be wider than the default cpu_set_t on very large
  // machines; grow it until the kernel accepts it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<std::size_t>(count);
      break;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::uint64_t probe_machine() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  const auto unit = static_cast<std::uint64_t>(info.mem_unit == 0 ? 1 : info.mem_unit);
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

}  // namespace vornelic::compute
