#pragma once
// A pass runner for tests that run passes without an interface: it never
// pauses for activity and has no background turn to wait for.
#include <functional>

#include "core/jobs/pass_runner.h"
#include "core/library/after_open.h"

namespace vornelic::testing {

struct QuietRunner {
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  // The after-open passes on this runner, as the sync loop takes them.
  std::function<void(library::Library&)> after_open() {
    return [this](library::Library& library) { library::open::after_open_passes(library, runner); };
  }
};

}  // namespace vornelic::testing
