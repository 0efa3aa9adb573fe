#include "core/runtime/runtime.h"

#include <algorithm>
#include <latch>
#include <thread>

#include "core/util/worker_check.h"

namespace vornelic::runtime {

// Each of the pool's threads is marked by one of `workers` tasks that all wait
// for each other: none can end before every one has started, so no thread runs
// two of them and every thread gets its mark before the constructor returns.
Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {
  const std::size_t threads = workers;
  auto all_marked = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads + 1));
  for (std::size_t i = 0; i < threads; ++i)
    asio::post(workers_, [all_marked] {
      util::detail::mark_task_worker();
      all_marked->arrive_and_wait();
    });
  all_marked->arrive_and_wait();
}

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
