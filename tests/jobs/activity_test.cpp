/*
 * Checks how reports of a busy or idle interface turn into a pause for background work, and how
 * long that pause still lasts. The state tests move a clock by hand, so the cooldown passes
 * without waiting for it. The waiting tests combine two times: short real timers on an io_context
 * trigger an action, while the cooldown itself still follows the hand-moved clock.
 */
#include "core/jobs/activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/support/run_awaitable.h"

namespace vornelic::jobs {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vornelic::testing::run_awaitable;

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Shared, so the function given to a tracker reads the same time that advance changes, and stays
  // valid even if it outlives this object.
  std::shared_ptr<std::atomic<steady_clock::time_point>> now =
      std::make_shared<std::atomic<steady_clock::time_point>>(steady_clock::time_point{} + 1000s);
  ActivityTracker::Clock clock() const {
    return [now = now] { return now->load(); };
  }
  // The load and the store are two steps, so only one thread may advance the clock at a time.
  void advance(std::chrono::nanoseconds d) const { now->store(now->load() + d); }
};

// The predicate answers true, which lets reports pause the work; the full profile test below
// passes one that answers false.
ActivityTracker light_tracker(const FakeClock& clock) {
  return ActivityTracker([] { return true; }, kActivityCooldown, clock.clock());
}

TEST(ActivityTracker, PauseFollowsReportsAndCooldown) {
  struct Step {
    std::chrono::seconds advance;
    std::optional<bool> report;  // busy / idle, or no report
    PauseState expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Times add up along a case. In the third, busy comes at 0 s and idle at 3 s, so the 10 s
  // cooldown ends at 13 s: at 6 s there are 7 s left, and at 13 s the pause is over.
  const Case cases[] = {
      {"fresh tracker", {{0s, std::nullopt, PauseState::not_paused()}}},
      {"idle without a busy period", {{0s, false, PauseState::not_paused()}}},
      {"busy, idle 3 s later, over 10 s after it",
       {{0s, true, PauseState::paused_no_end()},
        {3s, std::nullopt, PauseState::paused_no_end()},
        {0s, false, PauseState::paused_for(10s)},
        {3s, std::nullopt, PauseState::paused_for(7s)},
        {7s, std::nullopt, PauseState::not_paused()}}},
      {"a second idle report does not restart the cooldown",
       {{0s, true, PauseState::paused_no_end()},
        {0s, false, PauseState::paused_for(10s)},
        {5s, false, PauseState::paused_for(5s)},
        {5s, std::nullopt, PauseState::not_paused()}}},
      {"busy twice, the cooldown starts at the idle report",
       {{0s, true, PauseState::paused_no_end()},
        {4s, true, PauseState::paused_no_end()},
        {4s, false, PauseState::paused_for(10s)},
        {9s, std::nullopt, PauseState::paused_for(1s)}}},
      {"busy again during the cooldown",
       {{0s, true, PauseState::paused_no_end()},
        {0s, false, PauseState::paused_for(10s)},
        {2s, true, PauseState::paused_no_end()},
        {30s, std::nullopt, PauseState::paused_no_end()},
        {0s, false, PauseState::paused_for(10s)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ActivityTracker tracker = light_tracker(clock);
    ActivityTracker copy = tracker;  // copies share one state
    for (const Step& step : c.steps) {
      // The clock moves before the report, so a cooldown that starts in this step counts from the
      // new time.
      clock.advance(step.advance);
      if (step.report) tracker.set_busy(*step.report);
      // Read through the copy while the reports go to the original, which fails if the two ever
      // stop sharing state.
      EXPECT_EQ(copy.pause_remaining(), step.expected);
    }
  }
}

TEST(ActivityTracker, FullProfileNeverPauses) {
  FakeClock clock;
  ActivityTracker tracker([] { return false; }, kActivityCooldown, clock.clock());
  tracker.set_busy(true);
  EXPECT_EQ(tracker.pause_remaining(), PauseState::not_paused());
  auto cancel = compute::make_cancel_flag();
  // Returns true at once although the interface is busy; a pause here would hang the test, as
  // nothing reports idle.
  EXPECT_TRUE(run_awaitable(tracker.wait_while_paused(cancel)));
}

TEST(PauseState, InterfaceFigures) {
  EXPECT_EQ(PauseState::not_paused().resumes_in_ms(), std::nullopt);
  EXPECT_EQ(PauseState::paused_no_end().resumes_in_ms(), std::nullopt);
  EXPECT_TRUE(PauseState::paused_no_end().paused());
  // Part milliseconds are cut off, not rounded: 6999999999 ns gives 6999.
  EXPECT_EQ(PauseState::paused_for(6999999999ns).resumes_in_ms(), 6999u);
  EXPECT_EQ(PauseState::paused_for(0ns).resumes_in_ms(), 0u);
}

// An open-ended pause has no time to sleep for, so it is polled; a rest shorter than the interval,
// such as 40 ms, is slept exactly.
TEST(PauseState, SleepIsCappedAtThePollInterval) {
  EXPECT_EQ(pause_sleep(PauseState::not_paused()), std::nullopt);
  EXPECT_EQ(pause_sleep(PauseState::paused_no_end()), kPausePoll);
  EXPECT_EQ(pause_sleep(PauseState::paused_for(7s)), kPausePoll);
  EXPECT_EQ(pause_sleep(PauseState::paused_for(40ms)), std::chrono::nanoseconds(40ms));
}

// The action is taken by value, so it lives in the coroutine's frame until the timer has fired.
asio::awaitable<void> after(std::chrono::milliseconds delay, std::function<void()> action) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  action();
}

TEST(ActivityTracker, WaitEndsWhenTheCooldownHasPassed) {
  FakeClock clock;
  ActivityTracker tracker = light_tracker(clock);
  tracker.set_busy(true);
  asio::io_context io;
  asio::co_spawn(io, after(50ms, [&] {
                   tracker.set_busy(false);
                   // This has to follow the idle report: the cooldown starts there, and time moved
                   // earlier would leave the full 10 s on a clock that then stands still.
                   clock.advance(kActivityCooldown);
                 }),
                 asio::detached);
  EXPECT_TRUE(run_awaitable(io, tracker.wait_while_paused(compute::make_cancel_flag())));
}

TEST(ActivityTracker, CancelledWhilePausedGivesFalse) {
  FakeClock clock;
  ActivityTracker tracker = light_tracker(clock);
  tracker.set_busy(true);
  auto cancel = compute::make_cancel_flag();
  asio::io_context io;
  asio::co_spawn(io, after(50ms, [&] { cancel->store(true); }), asio::detached);
  EXPECT_FALSE(run_awaitable(io, tracker.wait_while_paused(cancel)));
  // Cancelling ends the wait, not the pause.
  EXPECT_EQ(tracker.pause_remaining(), PauseState::paused_no_end()) << "the interface is still busy";
}

}  // namespace
}  // namespace vornelic::jobs
