/*
 * Tells background work whether to hold off and for how long, from the busy and idle reports it is
 * given. set_busy records the state and the start of the cooldown, pause_remaining turns them into
 * a PauseState, and the two waits loop on that answer: the coroutine polls with a timer, while the
 * blocking one sleeps on the condition until `reports` moves or the cooldown runs out. Copies of a
 * tracker share the state behind one mutex.
 */
#include "core/jobs/activity.h"

#include <algorithm>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vornelic::jobs {

std::optional<std::uint64_t> PauseState::resumes_in_ms() const {
  if (kind_ != Kind::paused_for) return std::nullopt;
  // The cast drops fractions, so 0.4 ms left is told as 0 although the pause still lasts.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining_).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ActivityTracker::ActivityTracker(std::function<bool()> applies, std::chrono::nanoseconds cooldown, Clock clock)
    : state_(std::make_shared<State>()), cooldown_(cooldown) {
  state_->applies = std::move(applies);
  state_->clock = std::move(clock);
}

void ActivityTracker::set_busy(bool busy) const {
  const auto now = state_->clock();
  std::lock_guard lock(state_->mutex);
  // Only the step from busy to idle sets the time: with idle reports at 0 s and 5 s, a 10 s
  // cooldown still ends at 10 s.
  if (!busy && state_->busy) state_->idle_since = now;
  state_->busy = busy;
  ++state_->reports;
  state_->changed.notify_all();
}

void ActivityTracker::wake() const {
  std::lock_guard lock(state_->mutex);
  ++state_->reports;
  state_->changed.notify_all();
}

bool ActivityTracker::wait_while_paused_here(const CancelFlag& cancel) const {
  for (;;) {
    if (compute::is_cancelled(cancel)) return false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      seen = state_->reports;
    }
    // A report between this look and the wait below moves `reports`: the wait
    // then ends at once instead of missing it.
    const PauseState pause = pause_remaining();
    if (!pause.paused()) return true;
    std::unique_lock lock(state_->mutex);
    auto moved = [&] { return state_->reports != seen; };
    if (pause.kind() == PauseState::Kind::paused_no_end) state_->changed.wait(lock, moved);
    else state_->changed.wait_for(lock, pause.remaining(), moved);
  }
}

PauseState ActivityTracker::pause_remaining() const {
  // The predicate takes the pools' lock; it is asked before this lock is taken
  // so that the two are never held together.
  if (!state_->applies()) return PauseState::not_paused();
  std::lock_guard lock(state_->mutex);
  const auto now = state_->clock();
  if (state_->busy) return PauseState::paused_no_end();
  if (!state_->idle_since) return PauseState::not_paused();
  const auto deadline = *state_->idle_since + cooldown_;
  // Idle for 4 s of a 10 s cooldown gives 6 s; at exactly 10 s the pause is over.
  if (now < deadline) return PauseState::paused_for(std::max(deadline - now, std::chrono::nanoseconds::zero()));
  return PauseState::not_paused();
}

std::optional<std::chrono::nanoseconds> pause_sleep(const PauseState& state) {
  switch (state.kind()) {
    case PauseState::Kind::not_paused:
      return std::nullopt;
    case PauseState::Kind::paused_no_end:
      return kPausePoll;
    case PauseState::Kind::paused_for:
      // With 6 s left this is 250 ms; with 100 ms left it is 100 ms, so the timer is not set past
      // the end of the cooldown.
      return std::min<std::chrono::nanoseconds>(state.remaining(), kPausePoll);
  }
  return std::nullopt;
}

asio::awaitable<bool> ActivityTracker::wait_while_paused(CancelFlag cancel) const {
  // Copies keep the shared state alive for the whole wait.
  const ActivityTracker self = *this;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (compute::is_cancelled(cancel)) co_return false;
    const auto sleep = pause_sleep(self.pause_remaining());
    if (!sleep) co_return true;
    timer.expires_after(*sleep);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vornelic::jobs
