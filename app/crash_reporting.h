#pragma once
// Crash-report consent and the upload of pending reports.
#include <cstdint>
#include <string>

#include "app/ipc.h"
#include "app/state.h"
#include "core/util/result.h"

namespace vornelic::app::crash_reporting {

inline constexpr const char* kCrashUrlVariable = "VORNELIC_CRASH_URL";
inline constexpr std::string_view kDefaultCrashBase = "https://support.vornelic.app";
// Reports above this size are dropped unsent.
inline constexpr std::size_t kMaxUploadBytes = 65536;

struct UploadSummary {
  std::uint64_t sent = 0;
  std::uint64_t kept = 0;
  std::uint64_t dropped = 0;
  std::string text() const;
  bool operator==(const UploadSummary&) const = default;
};

// {opt_in, prompted}
Json consent_json(bool opt_in, bool prompted);

// Stores opt_in with prompted = true; restores the old values on failure.
[[nodiscard]] Result<void, std::string> set_consent(LibraryState& state, bool opt_in);

// One pass over the pending folder, oldest first; nothing when a pass already runs.
std::optional<UploadSummary> upload_pending(LibraryState& state);
// Starts upload_pending on the runtime when the switch is on.
void spawn_upload_if_opted_in(LibraryState& state);

}  // namespace vornelic::app::crash_reporting
