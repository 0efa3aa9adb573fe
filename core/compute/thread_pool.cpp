/*
 * Runs submitted tasks on a fixed number of threads that share one queue. The mutex, queue and
 * stop flag live in a State owned jointly by the pool and its workers, so a worker can finish
 * after the pool object is gone. A task goes from submit through the queue to run_worker, which
 * runs it outside the lock. Destruction sets the stop flag, and a worker leaves once the queue is
 * empty as well.
 */
#include "core/compute/thread_pool.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/compute/priority.h"
#include "core/observability/log.h"
#include "core/util/exception_text.h"
#include "core/util/panic.h"

namespace vornelic::compute {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  bool stopping = false;
};

namespace {
// Identifies the worker's pool; it is compared, never dereferenced, and stays null on threads no
// pool started.
thread_local const ThreadPool::State* t_pool = nullptr;

void run_worker(const std::shared_ptr<ThreadPool::State>& state) {
  t_pool = state.get();
  for (;;) {
    ThreadPool::Task task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;  // stopping and drained
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      log::error("vornelic_core::compute", "a pool task ended with an exception",
                 {{"error", util::exception_text(std::current_exception())}});
    }
    // The task (and with it possibly the last reference to the pool) is
    // destroyed here, on this thread, before the next one is taken.
  }
}
}  // namespace

std::shared_ptr<ThreadPool> ThreadPool::create(std::size_t threads, NameFn name, StartHook on_start,
                                               const char* start_failure) {
  std::shared_ptr<ThreadPool> pool(new ThreadPool());
  pool->state_ = std::make_shared<State>();
  const std::size_t count = threads == 0 ? 1 : threads;
  pool->tids_.assign(count, 0);
  std::latch started(static_cast<std::ptrdiff_t>(count));
  pool->threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // The thread captures the state and not the pool, since a captured pool reference would keep
      // the pool alive forever. tids_ already has its full size, so the address of element i stays
      // valid.
      pool->threads_.emplace_back([state = pool->state_, i, name, on_start, &started, tid = &pool->tids_[i]] {
        name_current_thread(name(i));
        if (on_start != nullptr) on_start();
        *tid = gettid();
        started.count_down();
        run_worker(state);
      });
    } catch (const std::system_error&) {
      VORNELIC_PANIC(start_failure);
    }
  }
  started.wait();
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a worker between testing the condition and going to sleep cannot
    // miss the wake-up.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  const bool own_thread = t_pool == state_.get();
  for (auto& thread : threads_) {
    if (own_thread) {
      thread.detach();  // each thread holds the state and ends once the queue is empty
    } else {
      thread.join();
    }
  }
}

void ThreadPool::submit(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.emplace_back([self = shared_from_this(), task = std::move(task)]() mutable { task(); });
  }
  state_->wake.notify_one();
}

bool ThreadPool::on_pool_thread() { return t_pool != nullptr; }

}  // namespace vornelic::compute
