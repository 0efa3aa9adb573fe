/*
 * Runs one library's background sync as a coroutine on a strand: a turn sleeps on a timer, checks
 * the share link, counts the outbox, flushes when that is due and starts the after-open passes
 * when they are. On a network volume a second coroutine on the same strand times the share polls.
 * Both use one LoopState, whose stop flag and timer pointers need no lock because the strand alone
 * touches them; blocking work goes to a lane or the blocking pool. A stop is posted to the strand,
 * wakes the sleeping timers and, if the link allows, leads to a last flush before waiters learn of
 * the end.
 */
#include "core/oplog/sync_loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>

#include <asio/detached.hpp>

#include "core/library/library.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/oplog/share_poll.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"
#include "core/runtime/lane.h"
#include "core/runtime/runtime.h"

namespace vornelic::oplog::sync_loop {

constexpr std::string_view kTarget = "vornelic_core::oplog::sync_loop";

using Strand = asio::strand<runtime::Executor>;

struct LoopState {
  LoopState(Strand s, runtime::Lane& l) : strand(std::move(s)), lane(l) {}
  Strand strand;
  runtime::Lane& lane;  // where the passes and the polls run
  // Touched only on the strand.
  bool stop = false;
  // Points at a timer local to the flush coroutine, and only while it sleeps; it is cleared on
  // waking so that a stop cannot cancel a destroyed timer.
  asio::steady_timer* turn = nullptr;
  asio::steady_timer* poll_turn = nullptr;
  std::atomic<std::uint64_t> turns_done{0};
  // The blocking work the loop starts; one of each at a time.
  std::shared_ptr<std::atomic<bool>> polling = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> passes_running = std::make_shared<std::atomic<bool>>(false);
  // The end, for the waiting shell.
  std::mutex end_lock;
  std::condition_variable end_cv;
  bool ended = false;
  std::optional<std::string> abnormal;
};

// Age counts from the newest op, so a run of edits puts the flush off until it pauses for 2 s or
// 500 ops wait. With 3 ops, the newest at 10,000, the answer is false at 11,999 and true at
// 12,000; a clock set back to 7,000 gives an age of 3,000, also true.
bool flush_due(std::uint64_t count, std::optional<std::uint64_t> newest_enqueued_ms, std::uint64_t now_ms,
               std::uint64_t backoff_until_ms) {
  if (count == 0 || now_ms < backoff_until_ms) return false;
  if (count >= kBatchThreshold) return true;
  if (!newest_enqueued_ms) return false;
  std::uint64_t newest = *newest_enqueued_ms;
  std::uint64_t age = now_ms >= newest ? now_ms - newest : newest - now_ms;
  return age >= kAgeThresholdMs;
}

namespace {

using library::share_link::Link;

// Runs `work` on the loop's lane unless the previous run still goes; the
// running flag is dropped when it ends, however it ends.
template <typename F>
void start_once(runtime::Lane& lane, const std::shared_ptr<std::atomic<bool>>& running, F work) {
  // The exchange tests and claims the flag in one step; a call that finds it already set drops its
  // work rather than queueing it.
  if (running->exchange(true)) return;
  lane.post([running, work = std::move(work)]() mutable {
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{*running};
    work();
  });
}

runtime::Task<void> poll_scheduler(std::shared_ptr<library::Library> library, std::shared_ptr<LoopState> state,
                                   Timing timing) {
  const std::chrono::milliseconds turn_length = timing.turn;
  const std::uint64_t interval_ms = timing.poll_interval_ms;
  std::uint64_t last_poll_ms = library->clock->now_ms();
  bool poll_now = library::share_link::is_online(*library) != Link::Online;
  for (;;) {
    asio::steady_timer timer(state->strand, turn_length);
    if (state->stop) co_return;
    state->poll_turn = &timer;
    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    state->poll_turn = nullptr;
    if (state->stop) co_return;
    const std::uint64_t now = library->clock->now_ms();
    // The distance is taken either way, so a clock set back does not stall the polling: last
    // 60,000 and now 50,000 give 10,000, past the 5,000 interval.
    const std::uint64_t since = now >= last_poll_ms ? now - last_poll_ms : last_poll_ms - now;
    if (!poll_now && since < interval_ms) continue;
    // Moved on before the busy check, so a hanging poll brings one probe per interval and not one
    // per turn.
    last_poll_ms = now;
    poll_now = false;
    if (state->polling->load()) {
      // A poll hanging on a dead share: a probe still lets the link go offline.
      asio::post(runtime::global().blocking_executor(), [library] {
        if (!library::share_link::probe(*library)) library::share_link::mark_unanswered(*library);
      });
      continue;
    }
    start_once(state->lane, state->polling, [library] { share_poll::poll_once(*library); });
  }
}

runtime::Task<void> flush_loop(std::shared_ptr<library::Library> library, std::shared_ptr<LoopState> state,
                               AfterOpenPasses passes, Timing timing) {
  const std::chrono::milliseconds turn_length = timing.turn;
  if (library->sync.on_network_volume)
    asio::co_spawn(state->strand, poll_scheduler(library, state, timing), asio::detached);
  bool link_was_online = library::share_link::is_online(*library) == Link::Online;
  // Started with the link down: the open's repair passes still have to run.
  bool open_passes_owed = !link_was_online;
  std::uint64_t open_passes_seen = library->sync.open_passes_runs.load();
  auto run_passes = [&] { start_once(state->lane, state->passes_running, [library, passes] { passes(*library); }); };
  run_passes();
  auto next_pass_due = std::chrono::steady_clock::now() + timing.pass_period;
  std::uint64_t backoff_until_ms = 0;
  for (;;) {
    asio::steady_timer timer(state->strand, turn_length);
    // A stop that came during a blocking call found no timer to cancel; this check sees it before
    // another sleep.
    if (state->stop) break;
    state->turn = &timer;
    std::error_code cancelled;  // a stop cancels the sleep
    // redirect_error turns the cancellation into a code; thrown, it would skip the last flush and
    // be reported as an abnormal end.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    state->turn = nullptr;
    if (state->stop) break;
    // Counted however the turn ends (skipped, nothing due, flushed or failed).
    struct CountTurn {
      LoopState& state;
      ~CountTurn() { state.turns_done.fetch_add(1); }
    } count_turn{*state};
    if (library::share_link::is_online(*library) != Link::Online) {
      link_was_online = false;
      continue;
    }
    // Back online: the passes run again as soon as their last run has ended,
    // with the open's own passes when they are still owed.
    if (open_passes_owed && library->sync.open_passes_runs.load() != open_passes_seen) open_passes_owed = false;
    if (!link_was_online) {
      // Makes the check at the end of this turn start a run; while an earlier one still goes, the
      // due time stays past and later turns try again.
      next_pass_due = std::chrono::steady_clock::now();
      if (open_passes_owed) library->sync.open_passes_asked.store(true);
    }
    link_was_online = true;
    auto stats = co_await runtime::run_blocking([&] { return store::outbox_stats(*library->pool); });
    if (!stats) {
      log::warn(kTarget, "op log: flush failed, ops stay in the outbox", {{"error", stats.error().display()}});
      backoff_until_ms = library->clock->now_ms() + kBackoffMs;
    } else if (flush_due(stats->count, stats->newest_enqueued_ms, library->clock->now_ms(), backoff_until_ms)) {
      auto flushed = co_await runtime::run_blocking([&] { return writer::flush_outbox(*library); });
      if (!flushed) {
        log::warn(kTarget, "op log: flush failed, ops stay in the outbox", {{"error", flushed.error().display()}});
        backoff_until_ms = library->clock->now_ms() + kBackoffMs;
      }
    }
    // Tested here because start_once would silently drop the run while the due time moved on a
    // whole period.
    if (!state->passes_running->load() && std::chrono::steady_clock::now() >= next_pass_due) {
      run_passes();
      next_pass_due = std::chrono::steady_clock::now() + timing.pass_period;
    }
  }
  // A share that does not answer keeps its ops for the next open.
  const Link link = library::share_link::is_online(*library);
  // This flush ignores the batch size, the age and the back-off, and waiters are released only
  // after it.
  if (link == Link::Online || link == Link::Draining) {
    auto last = co_await runtime::run_blocking([&] { return writer::flush_outbox(*library); });
    if (!last)
      log::warn(kTarget, "op log: the last flush failed, ops stay in the outbox", {{"error", last.error().display()}});
  }
}

// The flag changes under the lock that wait_for holds while testing it, so a wake-up cannot fall
// between its test and its sleep.
void mark_ended(LoopState& state, std::optional<std::string> abnormal) {
  std::lock_guard guard(state.end_lock);
  state.ended = true;
  state.abnormal = std::move(abnormal);
  state.end_cv.notify_all();
}

}  // namespace

void SyncLoopHandle::notify_stop() {
  // Posted, since the flag and the timer pointers belong to the strand; the captured state keeps
  // them alive if the handle goes first.
  asio::post(state_->strand, [state = state_] {
    state->stop = true;
    if (state->turn) state->turn->cancel();
    if (state->poll_turn) state->poll_turn->cancel();
  });
}

bool SyncLoopHandle::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock guard(state_->end_lock);
  return state_->end_cv.wait_for(guard, limit, [&] { return state_->ended; });
}

// A turn under way at the first reading may already have looked: from 7, a value of 8 can be that
// turn, while 9 proves a whole turn since.
std::uint64_t SyncLoopHandle::turns_done() const { return state_->turns_done.load(); }

std::optional<std::string> SyncLoopHandle::abnormal_end() {
  std::lock_guard guard(state_->end_lock);
  return state_->abnormal;
}

std::shared_ptr<SyncLoopHandle> start(std::shared_ptr<library::Library> library, AfterOpenPasses passes,
                                      Timing timing, runtime::Lane* lane) {
  // A loop nobody gave a lane runs its work on one of the op log's own.
  static auto* own_lane = new runtime::Lane("sync", 3);
  // The state keeps only a reference, so a lane handed in must outlive the loop and its jobs.
  auto state = std::make_shared<LoopState>(asio::make_strand(runtime::global().executor()), lane ? *lane : *own_lane);
  asio::co_spawn(state->strand, flush_loop(std::move(library), state, std::move(passes), timing),
                 [state](std::exception_ptr e) {
    std::optional<std::string> abnormal;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        abnormal = ex.what();
      } catch (...) {
        abnormal = "the task ended by an unknown exception";
      }
    }
    mark_ended(*state, std::move(abnormal));
  });
  return std::make_shared<SyncLoopHandle>(std::move(state));
}

}  // namespace vornelic::oplog::sync_loop
