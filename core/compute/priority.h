#pragma once
// Thread names and priority of the compute pools.
#include <cstddef>
#include <string>

namespace vornelic::compute {

// "vornelic-fg-<index>" and "vornelic-bg-<index>", index in decimal.
std::string fg_thread_name(std::size_t index);
std::string bg_thread_name(std::size_t index);

// Gives the calling thread the lowest priority of its scheduling policy. Under
// the default policy that is nice 19 for this thread alone; under a real-time
// policy it is the policy's minimum. A refusal is logged and the thread keeps
// running at its normal priority.
void lower_thread_priority();

// Sets the calling thread's name as the OS shows it, cut to the OS limit of 15 bytes.
void name_current_thread(const std::string& name);

}  // namespace vornelic::compute
