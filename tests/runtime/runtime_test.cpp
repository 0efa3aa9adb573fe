#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <thread>


namespace vornelic::runtime {
namespace {

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  auto on_blocking = block_on([]() -> Task<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(on_blocking, std::this_thread::get_id());
}

}  // namespace
}  // namespace vornelic::runtime
