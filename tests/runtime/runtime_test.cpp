#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vornelic::runtime
