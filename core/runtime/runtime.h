#pragma once
// The process-wide asynchronous runtime: one Asio thread pool for tasks and a
// second one for blocking work (files, SQLite, child processes, network), so a
// slow disk never starves the tasks that answer the interface.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/util/worker_check.h"

namespace vornelic::runtime {

using Executor = asio::thread_pool::executor_type;
template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();  // waits for every queued task
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Started on first use; lives until the process ends.
Runtime& global();

inline constexpr std::size_t kMinBlockingThreads = 8;
// The blocking pool's size on a machine with `cores` logical cores.
std::size_t blocking_threads_for(std::size_t cores);
// Gives the blocking pool `threads` threads (at least the minimum) instead of
// the machine's count; false once the runtime has started. For a test that
// shows the program keeps answering on the smallest pool.
bool use_blocking_threads(std::size_t threads);

// Starts a coroutine on the runtime, detached. An exception escaping it is a
// broken invariant and ends up in std::terminate (the panic hook).
inline void spawn_task(Task<void> task) {
  asio::co_spawn(global().executor(), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs f on the blocking pool and resumes the awaiting task with its result.
template <typename F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto done = asio::co_spawn(
      global().blocking_executor(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); },
      asio::use_awaitable);
  co_return co_await std::move(done);
}

// Blocks the calling thread until the task ends: never a runtime worker, and
// never a thread of the blocking pool, as the task may queue work behind it
// there (the checked builds stop at once instead of maybe hanging later).
template <typename T>
T block_on(Task<T> task) {
  util::expect_off_blocking_worker("runtime::block_on");
  auto future = asio::co_spawn(global().executor(), std::move(task), asio::use_future);
  return future.get();
}

// Suspends the task for d without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vornelic::runtime
