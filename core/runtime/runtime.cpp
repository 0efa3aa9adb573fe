#include "core/runtime/runtime.h"

#include <algorithm>
#include <thread>

namespace vornelic::runtime {

Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

Runtime& global() {
  // Never destroyed: tasks may still run while static destructors do, and the
  // exit handler decides how long the process waits for them.
  static Runtime* runtime = [] {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Blocking calls wait on disks and sockets, not on the CPU: allow more of them.
    return new Runtime(cores, std::max<std::size_t>(8, cores * 2));
  }();
  return *runtime;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vornelic::runtime
