#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/async_mutex.h"
#include "core/runtime/oneshot.h"

namespace vornelic::runtime {
namespace {

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  auto on_blocking = block_on([]() -> Task<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(on_blocking, std::this_thread::get_id());
}

TEST(OneShot, DeliversOneValueOrNothingWhenTheSenderIsDropped) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).join();
  EXPECT_EQ(block_on(rx.receive()), 42);

  auto [dropped, rx2] = OneShot<int>::make();
  { auto gone = std::move(dropped); }
  EXPECT_EQ(block_on(rx2.receive()), std::nullopt);
}

TEST(AsyncMutex, OneHolderAtATimeWithoutBlockingWorkers) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0}, done{0};
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    spawn_task([&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      most = std::max(most.load(), now);
      co_await sleep_for(std::chrono::milliseconds(1));
      --inside;
      guard.release();
      ++done;
    }());
  }
  for (int i = 0; i < 500 && done < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(mutex.try_lock_raw());
}

}  // namespace
}  // namespace vornelic::runtime
