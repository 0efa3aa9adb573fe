/*
 * Tests how work moves from a coroutine to a thread pool and back, and how the number of imports
 * at one time is limited. A job runs on a pool thread and its outcome returns to the awaiting
 * coroutine as a value or a job error, while one-shot channels carry a single value, or the news
 * that none will come, between threads. Permits are held across a job, so further coroutines queue
 * until one is returned. Several tests depend on a strict order of steps, forced with joins, gates
 * and single-threaded pools rather than with delays.
 */
#include "core/compute/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/compute/job_limiter.h"
#include "core/compute/priority.h"
#include "tests/support/run_awaitable.h"

namespace vornelic::compute {
namespace {

using vornelic::testing::run_awaitable;

std::shared_ptr<ThreadPool> small_pool() { return ThreadPool::create(2, bg_thread_name, nullptr, "start"); }

TEST(PoolJob, ResultsComeBackFromThePool) {
  auto pool = small_pool();
  const auto value = run_awaitable(run_on_pool(pool, [] { return gettid(); }));
  ASSERT_TRUE(value.has_value());
  EXPECT_NE(*value, gettid()) << "the work runs on a pool thread";

  // The work's own result type, errors included, passes through untouched.
  auto own = run_awaitable(run_on_pool(pool, []() -> Result<std::vector<int>, std::string> { return fail(std::string("bad")); }));
  // There are two layers: the outer result says that the job ran, the inner one is the work's own
  // answer. An error returned by the work must not turn into a job error.
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->error(), "bad");

  std::atomic<bool> ran{false};
  const auto done = run_awaitable(run_on_pool(pool, [&] { ran = true; }));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
}

TEST(PoolJob, AnEscapingExceptionIsPanickedNotTerminate) {
  auto pool = small_pool();
  const auto outcome = run_awaitable(run_on_pool(pool, []() -> int { throw std::runtime_error("decoder blew up"); }));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), JobError::panicked("decoder blew up"));
  EXPECT_EQ(outcome.error().display(), "a background job panicked: decoder blew up");

  // An int is not a std::exception and has no message to pass on, so only the kind of error is
  // checked.
  const auto odd = run_awaitable(run_on_pool(pool, [] { throw 42; }));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), JobError::Kind::Panicked);

  // The pool thread survived both.
  EXPECT_EQ(run_awaitable(run_on_pool(pool, [] { return 7; })).value(), 7);
}

TEST(PoolJob, DroppedDisplay) {
  EXPECT_EQ(JobError::dropped().display(), "a background job was dropped before it finished");
}

TEST(OneShot, ClosedWithoutValueGivesNone) {
  auto [sender, receiver] = oneshot<int>();
  asio::io_context io;
  std::thread closer([s = std::move(sender)]() mutable { s.close(); });
  // Joining first makes the close happen before the receive, so the receiver must notice a channel
  // that is already closed.
  closer.join();
  EXPECT_EQ(run_awaitable(io, receiver.receive()), std::nullopt);

  // A Sender destroyed unsent closes the channel too.
  auto [lost, waiting] = oneshot<int>();
  { auto gone = std::move(lost); }
  EXPECT_EQ(run_awaitable(io, waiting.receive()), std::nullopt);
}

TEST(OneShot, EverySubscriptionGetsTheValue) {
  Sender<std::string> sender;
  Subscription<std::string> a = sender.subscribe();
  Subscription<std::string> b = a;
  asio::io_context io;
  // Neither receiver runs until io.run(), so the publisher may send before or after they begin to
  // wait. Both orders must deliver the value.
  auto fa = asio::co_spawn(io, a.receive(), asio::use_future);
  auto fb = asio::co_spawn(io, b.receive(), asio::use_future);
  std::thread publisher([s = std::move(sender)]() mutable { s.send("done"); });
  io.run();
  publisher.join();
  EXPECT_EQ(fa.get(), "done");
  EXPECT_EQ(fb.get(), "done");
}

TEST(PoolJob, WorkRunsToItsEndWhenTheAwaitingTaskIsDropped) {
  // One thread, so a task queued after the job runs only once the job, its
  // send included, is over.
  auto pool = ThreadPool::create(1, bg_thread_name, nullptr, "start");
  std::promise<void> let_go;
  std::atomic<bool> started{false};
  std::atomic<bool> side_effect{false};
  // The shared future keeps the lambda copyable. The two flags are captured by reference and are
  // declared outside the block that destroys the runtime, so the job can still write to them.
  auto work = [gate = let_go.get_future().share(), &started, &side_effect] {
    started = true;
    gate.wait();
    side_effect = true;  // e.g. a thumbnail file written
    return 1;
  };
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, run_on_pool(pool, std::move(work)), asio::detached);
    while (!started) {
      io->poll();  // until the job has been handed over and runs
      std::this_thread::yield();
    }
    // The gate opens only after the last poll, so the finished job has no running context in which
    // to resume the coroutine.
    let_go.set_value();
    std::promise<void> job_over;
    // With a single pool thread this task starts only after the job has ended, so waiting for it
    // proves the job is over before the runtime is destroyed.
    pool->submit([&job_over] { job_over.set_value(); });
    job_over.get_future().wait();
    // The awaiting coroutine is destroyed with its runtime, never resumed.
    io.reset();
  }
  EXPECT_TRUE(side_effect);
}

TEST(ImportLimiter, PermitsFollowTheBackgroundPool) {
  PoolSizes sizes;
  sizes.background_threads = 3;
  EXPECT_EQ(import_permits(sizes)->available(), 3u);
  // With no background threads there is still one permit; with zero, an import would wait for
  // ever.
  sizes.background_threads = 0;
  EXPECT_EQ(import_permits(sizes)->available(), 1u);
}

TEST(ImportLimiter, KeepsItsCountAcrossAModeChange) {
  set_performance_mode(PerformanceMode::full);
  auto limiter = import_permits();
  const std::size_t before = limiter->available();
  EXPECT_EQ(before, std::max<std::size_t>(1, pools_snapshot().background_threads));
  set_performance_mode(PerformanceMode::light);
  // The limiter already handed out keeps its count, even though the mode change may alter the size
  // of the pools.
  EXPECT_EQ(limiter->available(), before);
}

TEST(ImportLimiter, OneFileInFlightWithOnePermit) {
  auto limiter = Permits::create(1);
  auto pool = small_pool();
  // Plain integers are enough, because the coroutines touch them only on the thread that calls
  // io.run(); the pool runs just the small lambda.
  int in_flight = 0;
  int most = 0;
  std::size_t most_queued = 0;
  auto one_file = [&]() -> asio::awaitable<void> {
    // Held until the coroutine's body ends, so it is released after the counter has gone down and
    // the next file cannot push the count to 2.
    Permits::Permit permit = co_await limiter->acquire();
    most = std::max(most, ++in_flight);
    (void)co_await run_on_pool(pool, [] { return 0; });
    // The other files started before this one's job came back: they wait
    // for the permit, queued, however quick the pool is.
    most_queued = std::max(most_queued, limiter->waiting());
    --in_flight;
  };
  asio::io_context io;
  for (int i = 0; i < 8; ++i) asio::co_spawn(io, one_file(), asio::detached);
  io.run();
  EXPECT_EQ(most, 1);
  // Eight files less the one holding the permit leaves seven in the queue.
  EXPECT_EQ(most_queued, 7u);
  EXPECT_EQ(limiter->available(), 1u);
  EXPECT_EQ(limiter->waiting(), 0u);
}

}  // namespace
}  // namespace vornelic::compute
