#pragma once
// The time of the last poll that left this device fully in step with the share.
#include <cstdint>

namespace vornelic::library {
struct Library;
}

namespace vornelic::library::open {

inline constexpr std::uint64_t kSyncedAtSaveIntervalMs = 60'000;

// Keeps the time of the last successful poll; the device setting is written at
// most about once a minute. Never fails (a failure is logged).
void record_synced_at(Library& library, std::uint64_t now_ms);

}  // namespace vornelic::library::open
