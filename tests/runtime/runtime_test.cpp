#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/lane.h"
#include "core/util/worker_check.h"

namespace vornelic::runtime {
namespace {

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  auto on_blocking = block_on([]() -> Task<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(on_blocking, std::this_thread::get_id());
}

// The check at the blocking entry points relies on every task worker carrying
// the mark, and on the blocking pool and other threads never carrying it. Each
// worker is held until all have been reached, so every one of them answers.
TEST(Runtime, EveryTaskWorkerAndNoOtherThreadIsMarked) {
  Runtime runtime(3, 2);
  auto all_reached = std::make_shared<std::latch>(3);
  std::vector<std::future<bool>> workers;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    workers.push_back(promise->get_future());
    asio::post(runtime.executor(), [promise, all_reached] {
      all_reached->arrive_and_wait();
      promise->set_value(util::on_task_worker());
    });
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
  auto blocking = std::make_shared<std::promise<bool>>();
  asio::post(runtime.blocking_executor(), [blocking] { blocking->set_value(util::on_task_worker()); });
  EXPECT_FALSE(blocking->get_future().get());
  EXPECT_FALSE(util::on_task_worker());
  EXPECT_FALSE(block_on([]() -> Task<bool> { co_return co_await run_blocking([] { return util::on_task_worker(); }); }()));
}

// The blocking pool's threads carry their own mark, and only they do.
TEST(Runtime, EveryBlockingThreadAndNoOtherThreadIsMarkedAsSuch) {
  Runtime runtime(2, 3);
  auto all_reached = std::make_shared<std::latch>(3);
  std::vector<std::future<bool>> blocking;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    blocking.push_back(promise->get_future());
    asio::post(runtime.blocking_executor(), [promise, all_reached] {
      all_reached->arrive_and_wait();
      promise->set_value(util::on_blocking_worker());
    });
  }
  for (auto& b : blocking) EXPECT_TRUE(b.get());
  auto worker = std::make_shared<std::promise<bool>>();
  asio::post(runtime.executor(), [worker] { worker->set_value(util::on_blocking_worker()); });
  EXPECT_FALSE(worker->get_future().get());
  EXPECT_FALSE(util::on_blocking_worker());
}

// A blocking-pool thread that waits for a task stops the checked builds at
// once: the task may queue its own work behind that thread, and a pool whose
// every thread waits so never gets on again. A lane's thread may wait.
TEST(RuntimeDeathTest, ABlockingThreadWaitingOnTheRuntimeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads in a fresh process
  auto wait_on_pool = [] {
    auto done = std::make_shared<std::promise<int>>();
    asio::post(global().blocking_executor(), [done] {
      done->set_value(block_on([]() -> Task<int> { co_return co_await run_blocking([] { return 1; }); }()));
    });
    return done->get_future().get();
  };
  EXPECT_DEATH(wait_on_pool(), "runtime::block_on on a blocking-pool thread");

  Lane lane("test", 1);
  auto done = std::make_shared<std::promise<int>>();
  lane.post([done] { done->set_value(block_on([]() -> Task<int> { co_return co_await run_blocking([] { return 2; }); }())); });
  EXPECT_EQ(done->get_future().get(), 2);
}

// Each job runs once, on a thread of the lane; at most the bound run at once
// and the rest wait their turn; the lane never uses the blocking pool.
TEST(Lane, RunsEveryJobOnItsOwnThreadsWithinTheBound) {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most = 0;
    std::size_t done = 0;
    bool release = false;
    std::vector<bool> on_lane_not_pool;
  };
  auto shared = std::make_shared<Shared>();
  {
    Lane lane("bounded", 3);
    for (int i = 0; i < 10; ++i)
      lane.post([shared] {
        std::unique_lock g(shared->lock);
        shared->on_lane_not_pool.push_back(on_lane() && !util::on_blocking_worker() && !util::on_task_worker());
        shared->most = std::max(shared->most, ++shared->running);
        shared->changed.notify_all();
        shared->changed.wait(g, [&] { return shared->release; });
        --shared->running;
        ++shared->done;
      });
    {
      std::unique_lock g(shared->lock);
      EXPECT_TRUE(shared->changed.wait_for(g, std::chrono::seconds(20), [&] { return shared->running == 3; }));
      EXPECT_EQ(lane.busy(), 10u);  // three running, seven queued
      EXPECT_EQ(lane.threads(), 3u);
      shared->release = true;
      shared->changed.notify_all();
    }
  }  // a test's lane waits for its queue at the end
  EXPECT_EQ(shared->done, 10u);
  EXPECT_EQ(shared->most, 3u);
  EXPECT_EQ(shared->on_lane_not_pool, std::vector<bool>(10, true));
}

// A free thread takes new work instead of a new thread starting.
TEST(Lane, AFreeThreadTakesTheNextJob) {
  Lane lane("reuse", 4);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    lane.post([&ran] { ran.set_value(); });
    ran.get_future().wait();
    // The thread may still be leaving the job: wait until the lane counts it free.
    for (int spin = 0; lane.busy() != 0 && spin < 200000; ++spin) std::this_thread::yield();
  }
  EXPECT_EQ(lane.threads(), 1u);
}

}  // namespace
}  // namespace vornelic::runtime
