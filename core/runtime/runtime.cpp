#include "core/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "core/util/worker_check.h"

namespace vornelic::runtime {

// Each of the pool's threads is marked by one of `workers` tasks that all wait
// for each other: none can end before every one has started, so no thread runs
// two of them and every thread gets its mark before the constructor returns.
// The blocking pool's threads are marked the same way.
Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {
  auto all_marked = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers + blocking + 1));
  for (std::size_t i = 0; i < workers; ++i)
    asio::post(workers_, [all_marked] {
      util::detail::mark_task_worker();
      all_marked->arrive_and_wait();
    });
  for (std::size_t i = 0; i < blocking; ++i)
    asio::post(blocking_, [all_marked] {
      util::detail::mark_blocking_worker();
      all_marked->arrive_and_wait();
    });
  all_marked->arrive_and_wait();
}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

namespace {
std::atomic<bool> g_started{false};
std::atomic<std::size_t> g_blocking_threads{0};
}  // namespace

std::size_t blocking_threads_for(std::size_t cores) {
  // Blocking calls wait on disks and sockets, not on the CPU: allow more of them.
  return std::max<std::size_t>(kMinBlockingThreads, cores * 2);
}

bool use_blocking_threads(std::size_t threads) {
  if (g_started.load()) return false;
  g_blocking_threads.store(std::max(threads, kMinBlockingThreads));
  return true;
}

Runtime& global() {
  // Never destroyed: tasks may still run while static destructors do, and the
  // exit handler decides how long the process waits for them.
  static Runtime* runtime = [] {
    g_started.store(true);
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t chosen = g_blocking_threads.load();
    return new Runtime(cores, chosen != 0 ? chosen : blocking_threads_for(cores));
  }();
  return *runtime;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vornelic::runtime
