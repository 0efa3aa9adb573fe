/*
 * Checks a gate that admits one background pass at a time while its predicate returns true and
 * lets everyone through when it returns false. The tests obtain guards through wait_until_resumed
 * or pause_while_ui_busy, then look at the guard, the free count or the order of events. A timed
 * cancel shares the io_context of the wait it ends, since both advance only while that context
 * runs.
 */
#include "core/jobs/background_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/support/run_awaitable.h"

namespace vornelic::jobs {
namespace {

using namespace std::chrono_literals;
using vornelic::testing::run_awaitable;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The predicate makes pausing apply, but nothing has marked the interface busy yet, so a pass goes
// straight on until a test calls set_busy(true).
ActivityTracker idle_tracker() { return ActivityTracker([] { return true; }, kActivityCooldown); }

TEST(BackgroundGate, LightProfilePassesRunOneAtATime) {
  BackgroundGate gate([] { return true; });
  ActivityTracker tracker = idle_tracker();
  std::vector<std::string> events;
  auto pass = [&](std::string name, std::chrono::milliseconds work) -> asio::awaitable<void> {
    std::optional<GateGuard> guard = co_await pause_while_ui_busy(gate, tracker, compute::make_cancel_flag());
    EXPECT_TRUE(guard && guard->holds_gate());
    events.push_back(name + " starts");
    // The guard is a local of this coroutine, so the gate stays taken across the sleep and until
    // the second event is recorded.
    co_await sleep_for(work);
    events.push_back(name + " ends");
  };
  asio::io_context io;
  asio::co_spawn(io, pass("first", 30ms), asio::detached);
  // With no work of its own, this pass would record both its events within the first one's 30 ms
  // if the two could overlap.
  asio::co_spawn(io, pass("second", 0ms), asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends"}));
  EXPECT_EQ(gate.lock()->available(), 1u);
}

TEST(BackgroundGate, FullProfileLetsEveryoneThrough) {
  BackgroundGate gate([] { return false; });
  auto held = gate.lock()->try_acquire();  // even a held lock does not matter
  ASSERT_TRUE(held);
  auto guard = run_awaitable(wait_until_resumed(gate, compute::make_cancel_flag()));
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->holds_gate());
}

TEST(BackgroundGate, CancelledWhileQueuedNeverRuns) {
  BackgroundGate gate([] { return true; });
  auto first = run_awaitable(wait_until_resumed(gate, compute::make_cancel_flag()));
  ASSERT_TRUE(first && first->holds_gate());

  auto cancel = compute::make_cancel_flag();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        cancel->store(true);
      },
      asio::detached);
  // The first guard is still held, so only the flag raised after 20 ms can end this wait.
  auto second = run_awaitable(io, wait_until_resumed(gate, cancel));
  EXPECT_FALSE(second);

  // The cancelled waiter left the queue: the gate passes on to the next one.
  first->release();
  auto third = run_awaitable(wait_until_resumed(gate, compute::make_cancel_flag()));
  EXPECT_TRUE(third && third->holds_gate());
}

TEST(BackgroundGate, AlreadyCancelledDoesNotTakeAFreeGate) {
  BackgroundGate gate([] { return true; });
  auto cancel = compute::make_cancel_flag();
  cancel->store(true);
  EXPECT_FALSE(run_awaitable(wait_until_resumed(gate, cancel)));
  EXPECT_EQ(gate.lock()->available(), 1u);
}

TEST(BackgroundGate, CancelledWhilePausedReleasesTheGate) {
  BackgroundGate gate([] { return true; });
  ActivityTracker tracker = idle_tracker();
  tracker.set_busy(true);
  auto cancel = compute::make_cancel_flag();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        EXPECT_EQ(gate.lock()->available(), 0u) << "the pass holds the gate while paused";
        cancel->store(true);
      },
      asio::detached);
  EXPECT_FALSE(run_awaitable(io, pause_while_ui_busy(gate, tracker, cancel)));
  // No guard came back to the caller, so the turn taken before the pause must already have been
  // returned.
  EXPECT_EQ(gate.lock()->available(), 1u);
}

}  // namespace
}  // namespace vornelic::jobs
