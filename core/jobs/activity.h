#pragma once
// The interface's activity as background work sees it. The interface reports
// busy and idle; background passes check between items whether to pause, and
// wait while it is busy and for a cooldown after it. The predicate switches
// the whole mechanism off (full profile).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/compute/cancel_flag.h"

namespace vornelic::jobs {

using compute::CancelFlag;

// After the interface goes idle, background work stays paused this long.
inline constexpr std::chrono::seconds kActivityCooldown{10};
// How often a paused pass looks again: bounds both the reaction to
// cancellation and the delay after the cooldown, without busy waiting.
inline constexpr std::chrono::milliseconds kPausePoll{250};

// The answer of ActivityTracker::pause_remaining.
class PauseState {
 public:
  enum class Kind { not_paused, paused_no_end, paused_for };

  static PauseState not_paused() { return PauseState(Kind::not_paused, {}); }
  static PauseState paused_no_end() { return PauseState(Kind::paused_no_end, {}); }
  static PauseState paused_for(std::chrono::nanoseconds remaining) { return PauseState(Kind::paused_for, remaining); }

  Kind kind() const { return kind_; }
  bool paused() const { return kind_ != Kind::not_paused; }
  std::chrono::nanoseconds remaining() const { return remaining_; }
  // What the interface is told: the remaining cooldown in whole milliseconds,
  // none when not paused or when no end can be given yet.
  std::optional<std::uint64_t> resumes_in_ms() const;

  bool operator==(const PauseState&) const = default;

 private:
  PauseState(Kind kind, std::chrono::nanoseconds remaining) : kind_(kind), remaining_(remaining) {}
  Kind kind_;
  std::chrono::nanoseconds remaining_;
};

// Cheap to copy; copies share one state.
class ActivityTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `applies` says whether pausing applies at all (compute::yield_predicate_b
  // in the program); `clock` is the monotonic clock, replaceable in tests.
  ActivityTracker(std::function<bool()> applies, std::chrono::nanoseconds cooldown,
                  Clock clock = &std::chrono::steady_clock::now);

  // Records the interface's state; the end of a busy period starts the cooldown.
  // Repeated idle reports do not restart it.
  void set_busy(bool busy) const;

  PauseState pause_remaining() const;

  // Waits while paused, looking again at most every kPausePoll; true when the
  // work may go on, false once `cancel` is found set.
  asio::awaitable<bool> wait_while_paused(CancelFlag cancel) const;

  // The same wait for a pass on a blocking thread, without looking again on a
  // timer: it sleeps until the cooldown ends or the interface reports, and
  // wake() rouses it (a cancel). True when the work may go on, false once
  // `cancel` is found set.
  bool wait_while_paused_here(const CancelFlag& cancel) const;
  // Rouses the blocking waits so that they look again (a cancel, a test's clock moved).
  void wake() const;

 private:
  struct State {
    std::function<bool()> applies;
    Clock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t reports = 0;  // moves at every report and wake, under the mutex
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    bool busy = false;
  };
  std::shared_ptr<State> state_;
  std::chrono::nanoseconds cooldown_;
};

// How long a paused pass sleeps before it looks again; none when not paused.
std::optional<std::chrono::nanoseconds> pause_sleep(const PauseState& state);

}  // namespace vornelic::jobs
