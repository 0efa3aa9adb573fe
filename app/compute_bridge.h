#pragma once
// The shell's one doorway to the process-wide compute pools: machine facts, the
// profile a performance mode implies, applying a mode, and the two yield flags.
// Until the pools of the compute subsystem are linked in, this keeps the
// profile's flags itself and measures the machine the same way.
#include <cstdint>

#include "app/config_storage.h"

namespace vornelic::app::compute_bridge {

struct MachineFacts {
  std::uint64_t logical_cores = 1;       // 1 when the system does not tell
  std::uint64_t total_memory_bytes = 0;  // 0 when the system does not tell
};

enum class Profile { light, full };

// Measured once per process, thread-safely, on first use.
const MachineFacts& machine_facts();

// Full needs at least 9 logical cores and 12 GiB of memory.
Profile auto_profile(const MachineFacts& facts);
Profile profile_for(PerformanceMode mode, const MachineFacts& facts);
const char* to_string(Profile profile);

// Recomputes the profile of the mode and applies it; never fails.
void set_performance_mode(PerformanceMode mode);

// The two yield flags: true in the full profile, false in the light one.
bool yield_predicate();
bool yield_predicate_b();

}  // namespace vornelic::app::compute_bridge
