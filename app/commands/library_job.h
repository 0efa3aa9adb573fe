#pragma once
// The library job flag: one sync scan, adoption, timed watch pass or folder
// reconcile at a time. The flag is the pass runner's.
#include <optional>
#include <string_view>

#include "core/jobs/pass_runner.h"

namespace vornelic::app::commands {

inline constexpr std::string_view kJobRunning = jobs::kLibraryJobRunning;

// Held from the take until the result is settled.
class LibraryJob {
 public:
  explicit LibraryJob(jobs::PassRunner& runner) : hold_(runner.try_hold(jobs::PassKind::library)) {}
  bool held() const { return hold_.has_value(); }

 private:
  std::optional<jobs::RunHold> hold_;
};

}  // namespace vornelic::app::commands
