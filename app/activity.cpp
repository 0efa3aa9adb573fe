/*
 * Turns busy reports into a pause answer: while the predicate holds, being busy comes first, then
 * the cool-down that began when busy last ended.
 */
#include "app/activity.h"

namespace vornelic::app {

void ActivityTracker::set_busy(bool busy, SteadyClock::time_point now) {
  std::lock_guard guard(lock_);
  // Repeated idle reports must not restart the cool-down.
  if (!busy && busy_) busy_ended_ = now;
  busy_ = busy;
}

PauseRemaining ActivityTracker::pause_remaining(SteadyClock::time_point now) const {
  if (!predicate_()) return NotPaused{};
  std::lock_guard guard(lock_);
  if (busy_) return PausedWhileBusy{};
  if (busy_ended_ && *busy_ended_ + cooldown_ > now) return PausedFor{*busy_ended_ + cooldown_ - now};
  return NotPaused{};
}

}  // namespace vornelic::app
