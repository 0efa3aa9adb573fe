#pragma once
// The bridge's own worker pool. Decode and preview work is handed to it so
// that the host's thread limit bounds how many developments run at once.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace vornelic::rawbridge {

class WorkerPool {
 public:
  // Starts `threads` workers named "vornelic-raw-<index>"; throws
  // std::system_error when a thread cannot be started (the started ones stop).
  explicit WorkerPool(uint32_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // True on one of this pool's worker threads.
  bool is_current_worker() const;

  // Queues the job; a worker runs it.
  void submit(std::function<void()> job);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

// Runs `work` in the current pool (or on the calling thread when there is
// none, when the pool state is unusable, or when already on a worker of that
// pool) and returns its result on the calling thread; an exception thrown by
// the work is rethrown here.
template <class Work>
auto run_in_pool(Work&& work) -> std::invoke_result_t<Work&>;

// Replaces the pool unless it already has `threads` workers.
// 0: done; -1: the pool cannot be built or the pool state is unusable.
int32_t set_thread_limit(uint32_t threads);

// The pool to use for the next job, or null (calling thread).
std::shared_ptr<WorkerPool> current_pool();

template <class Work>
auto run_in_pool(Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  const std::shared_ptr<WorkerPool> pool = current_pool();
  if (!pool || pool->is_current_worker()) return work();
  std::promise<Result> done;
  std::future<Result> result = done.get_future();
  pool->submit([&work, &done] {
    try {
      done.set_value(work());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // `pool` stays referenced until the job is finished, even if it is replaced.
  return result.get();
}

}  // namespace vornelic::rawbridge
