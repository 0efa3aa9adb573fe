#pragma once
// A fixed set of named worker threads with one FIFO queue: the facility behind
// the foreground and background compute pools. Work runs to its end; a pool
// that loses its last holder still runs everything queued before its threads
// end, because every queued task holds a reference to its pool.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vornelic::compute {

class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
 public:
  using Task = std::move_only_function<void()>;
  using NameFn = std::string (*)(std::size_t index);
  using StartHook = void (*)();

  // Starts `threads` threads (at least 1), each named name(index) and running
  // on_start (may be null) before any work. Returns once every thread has
  // started. A thread the OS refuses to start is a violated invariant: the
  // program stops with `start_failure`.
  static std::shared_ptr<ThreadPool> create(std::size_t threads, NameFn name, StartHook on_start,
                                            const char* start_failure);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Lets the threads finish the queue and end; joins them unless it runs on
  // one of them (the last reference dropped by a task), then they are detached.
  ~ThreadPool();

  // Queues a task; never blocks and never fails. An exception escaping the task
  // is logged and the thread goes on.
  void submit(Task task);

  std::size_t thread_count() const { return threads_.size(); }
  // Kernel thread ids of the pool's threads, in index order.
  const std::vector<pid_t>& thread_ids() const { return tids_; }

  // True on a thread of any compute pool.
  static bool on_pool_thread();

  struct State;

 private:
  ThreadPool() = default;

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::vector<pid_t> tids_;
};

}  // namespace vornelic::compute
