/*
 * Measures the machine, derives a light or full profile from it, and holds the profile in force in
 * one atomic that both yield flags read. Setting a mode overwrites that atomic; if a flag is read
 * before any mode is set, the automatic profile is filled in first.
 */
#include "app/compute_bridge.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vornelic::app::compute_bridge {
namespace {

// Both limits are inclusive and both must be met: 9 cores with exactly 12 GiB is full, 8 cores
// with 64 GiB is light.
constexpr std::uint64_t kFullMinCores = 9;
constexpr std::uint64_t kFullMinMemory = 12ull * 1024 * 1024 * 1024;

MachineFacts measure() {
  MachineFacts facts;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has. The library's count is used only when the mask gives none.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    facts.logical_cores = static_cast<std::uint64_t>(CPU_COUNT(&set));
  } else if (unsigned n = std::thread::hardware_concurrency(); n > 0) {
    facts.logical_cores = n;
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, so both values are checked before the casts to unsigned. If
  // either is missing, memory stays 0 and the automatic profile is light.
  if (pages > 0 && page_size > 0)
    facts.total_memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return facts;
}

// Both flags start as the "auto" profile of this machine, as the pools do.
std::atomic<int> g_profile{-1};

Profile current_profile() {
  int p = g_profile.load();
  if (p < 0) {
    int initial = static_cast<int>(auto_profile(machine_facts()));
    // The exchange succeeds only while the value is still -1, so a mode set by another thread in
    // the meantime is kept. The reload then returns whichever value won.
    g_profile.compare_exchange_strong(p, initial);
    return static_cast<Profile>(g_profile.load());
  }
  return static_cast<Profile>(p);
}

}  // namespace

const MachineFacts& machine_facts() {
  static const MachineFacts facts = measure();
  return facts;
}

Profile auto_profile(const MachineFacts& facts) {
  return facts.logical_cores >= kFullMinCores && facts.total_memory_bytes >= kFullMinMemory ? Profile::full
                                                                                             : Profile::light;
}

Profile profile_for(PerformanceMode mode, const MachineFacts& facts) {
  switch (mode) {
    case PerformanceMode::light: return Profile::light;
    case PerformanceMode::full: return Profile::full;
    case PerformanceMode::auto_: break;
  }
  return auto_profile(facts);
}

const char* to_string(Profile profile) { return profile == Profile::full ? "full" : "light"; }

void set_performance_mode(PerformanceMode mode) {
  g_profile.store(static_cast<int>(profile_for(mode, machine_facts())));
}

bool yield_predicate() { return current_profile() == Profile::full; }
bool yield_predicate_b() { return current_profile() == Profile::full; }

}  // namespace vornelic::app::compute_bridge
