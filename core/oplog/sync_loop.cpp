#include "core/oplog/sync_loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>

#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"
#include "core/runtime/runtime.h"

namespace vornelic::oplog::sync_loop {

constexpr std::string_view kTarget = "vornelic_core::oplog::sync_loop";

using Strand = asio::strand<runtime::Executor>;

struct LoopState {
  explicit LoopState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  // Touched only on the strand.
  bool stop = false;
  asio::steady_timer* turn = nullptr;
  std::atomic<std::uint64_t> turns_done{0};
  // The end, for the waiting shell.
  std::mutex end_lock;
  std::condition_variable end_cv;
  bool ended = false;
  std::optional<std::string> abnormal;
};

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

library::share_link::Link link_of(library::Library& library) {
  std::lock_guard guard(library.share_link_lock);
  return library.share_link.link;
}

runtime::Task<void> flush_loop(std::shared_ptr<library::Library> library, std::shared_ptr<LoopState> state,
                               std::chrono::milliseconds turn_length) {
  std::uint64_t backoff_until_ms = 0;
  for (;;) {
    asio::steady_timer timer(state->strand, turn_length);
    if (state->stop) break;
    state->turn = &timer;
    std::error_code cancelled;  // a stop cancels the sleep
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    state->turn = nullptr;
    if (state->stop) break;
    // Counted however the turn ends (skipped, nothing due, flushed or failed).
    struct CountTurn {
      LoopState& state;
      ~CountTurn() { state.turns_done.fetch_add(1); }
    } count_turn{*state};
    if (link_of(*library) != library::share_link::Link::Answering) continue;
    auto stats = co_await runtime::run_blocking([&] { return store::outbox_stats(*library->pool); });
    if (!stats) {
      log::warn(kTarget, "op log: flush failed, ops stay in the outbox", {{"error", stats.error().display()}});
      backoff_until_ms = library->clock->now_ms() + kBackoffMs;
      continue;
    }
    if (!flush_due(stats->count, stats->newest_enqueued_ms, library->clock->now_ms(), backoff_until_ms)) continue;
    auto flushed = co_await runtime::run_blocking([&] { return writer::flush_outbox(*library); });
    if (!flushed) {
      log::warn(kTarget, "op log: flush failed, ops stay in the outbox", {{"error", flushed.error().display()}});
      backoff_until_ms = library->clock->now_ms() + kBackoffMs;
    }
  }
  // A share that does not answer keeps its ops for the next open.
  if (link_of(*library) == library::share_link::Link::Answering) {
    auto last = co_await runtime::run_blocking([&] { return writer::flush_outbox(*library); });
    if (!last)
      log::warn(kTarget, "op log: the last flush failed, ops stay in the outbox", {{"error", last.error().display()}});
  }
}

void mark_ended(LoopState& state, std::optional<std::string> abnormal) {
  std::lock_guard guard(state.end_lock);
  state.ended = true;
  state.abnormal = std::move(abnormal);
  state.end_cv.notify_all();
}

}  // namespace

void SyncLoopHandle::notify_stop() {
  asio::post(state_->strand, [state = state_] {
    state->stop = true;
    if (state->turn) state->turn->cancel();
  });
}

bool SyncLoopHandle::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock guard(state_->end_lock);
  return state_->end_cv.wait_for(guard, limit, [&] { return state_->ended; });
}

std::uint64_t SyncLoopHandle::turns_done() const { return state_->turns_done.load(); }

std::optional<std::string> SyncLoopHandle::abnormal_end() {
  std::lock_guard guard(state_->end_lock);
  return state_->abnormal;
}

std::shared_ptr<SyncLoopHandle> start(std::shared_ptr<library::Library> library, std::chrono::milliseconds turn) {
  auto state = std::make_shared<LoopState>(asio::make_strand(runtime::global().executor()));
  asio::co_spawn(state->strand, flush_loop(std::move(library), state, turn), [state](std::exception_ptr e) {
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
