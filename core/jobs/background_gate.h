#pragma once
// The background gate: in the light profile whole analysis passes run one at a
// time. A pass waits at the gate (cancellable), then for the interface, and
// holds the gate until it ends.
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/compute/cancel_flag.h"
#include "core/compute/permits.h"
#include "core/jobs/activity.h"

namespace vornelic::jobs {

// Gate and tracker are taken by value: copies share their state, and the
// coroutine then owns what it uses across its waits.

// Empty when the gate did not apply; otherwise holds the gate until released
// or destroyed.
class GateGuard {
 public:
  GateGuard() = default;
  explicit GateGuard(compute::Permits::Permit permit) : permit_(std::move(permit)) {}
  bool holds_gate() const { return permit_.held(); }
  void release() { permit_.release(); }

 private:
  compute::Permits::Permit permit_;
};

class BackgroundGate {
 public:
  // `applies` is compute::yield_predicate in the program.
  explicit BackgroundGate(std::function<bool()> applies)
      : applies_(std::move(applies)), lock_(compute::Permits::create(1)) {}

  bool applies() const { return applies_(); }
  const std::shared_ptr<compute::Permits>& lock() const { return lock_; }

 private:
  std::function<bool()> applies_;
  std::shared_ptr<compute::Permits> lock_;
};

// An empty guard at once when the gate does not apply; otherwise the guard once
// the gate is free, or none when `cancel` is found set first (looked at at once
// and then every kPausePoll).
asio::awaitable<std::optional<GateGuard>> wait_until_resumed(BackgroundGate gate, CancelFlag cancel);

// The start of a background pass: through the gate, then wait while the
// interface is busy. None when cancelled on the way; a gate taken is released.
asio::awaitable<std::optional<GateGuard>> pause_while_ui_busy(BackgroundGate gate,
                                                              ActivityTracker tracker, CancelFlag cancel);

}  // namespace vornelic::jobs
