#pragma once
// How many threads the pools get, and how background work yields, for a given
// machine and performance mode. Pure arithmetic, so it can be checked for any
// machine without having one.
#include <cstddef>
#include <cstdint>

#include "core/compute/performance_mode.h"

namespace vornelic::compute {

struct PoolSizes {
  std::size_t foreground_inference_threads = 1;  // interactive model sessions (these spin)
  std::size_t background_inference_threads = 1;  // model sessions of background passes (no spinning)
  std::size_t background_threads = 1;            // background pool; also the import limiter's permits
  std::size_t foreground_threads = 1;            // foreground pool; also the RAW bridge and proxy transcodes
  bool parallel_background_passes = false;       // full profile: passes don't queue at the gate
  bool ignore_ui_activity = false;               // full profile: never pause for the interface

  bool operator==(const PoolSizes&) const = default;
};

// The sizing table. A cores value of 0 counts as 1 so that no pool is ever empty.
PoolSizes pool_sizes(std::size_t logical_cores, std::uint64_t total_memory_bytes, PerformanceMode mode);

// Logical cores this process may run on (its CPU affinity); 1 when unknown.
std::size_t available_cores();

// Total physical memory in bytes as the system reports it; 0 when it reports none.
std::uint64_t probe_machine();

}  // namespace vornelic::compute
