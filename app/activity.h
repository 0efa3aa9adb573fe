#pragma once
// ActivityTracker: the interface's busy report and the cool-down after it, which
// background passes read to decide whether to hold back.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace vornelic::app {

using SteadyClock = std::chrono::steady_clock;

struct NotPaused {};
struct PausedWhileBusy {};
struct PausedFor {
  SteadyClock::duration remaining;
};
using PauseRemaining = std::variant<NotPaused, PausedWhileBusy, PausedFor>;

class ActivityTracker {
 public:
  ActivityTracker(std::function<bool()> predicate, SteadyClock::duration cooldown)
      : predicate_(std::move(predicate)), cooldown_(cooldown) {}

  void set_busy(bool busy, SteadyClock::time_point now = SteadyClock::now());
  PauseRemaining pause_remaining(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  std::function<bool()> predicate_;
  SteadyClock::duration cooldown_;
  mutable std::mutex lock_;
  bool busy_ = false;
  std::optional<SteadyClock::time_point> busy_ended_;
};

}  // namespace vornelic::app
