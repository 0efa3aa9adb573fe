#include "rawbridge/pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace vornelic::rawbridge {

struct WorkerPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
};

namespace {

thread_local const WorkerPool::Queue* t_worker_of = nullptr;

// Workers hold the queue, not the pool, so that a pool whose last reference
// is dropped on one of its own workers can detach that worker safely.
void worker_main(std::shared_ptr<WorkerPool::Queue> queue) {
  t_worker_of = queue.get();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();  // jobs catch their own exceptions (run_in_pool)
  }
}

struct PoolState {
  std::mutex mutex;
  // Set when an internal failure escaped while the mutex was held: the state
  // is no longer trusted, jobs run on their callers and resizing is refused.
  bool unusable = false;
  uint32_t thread_count = 0;
  std::shared_ptr<WorkerPool> pool;
};

// Lives until the process ends: the host never unloads the library, and a
// destructor at exit could wait on workers that callers still use.
PoolState& pool_state() {
  alignas(PoolState) static unsigned char storage[sizeof(PoolState)];
  static PoolState* state = ::new (storage) PoolState();
  return *state;
}

}  // namespace

WorkerPool::WorkerPool(uint32_t threads) : queue_(std::make_shared<Queue>()) {
  try {
    for (uint32_t i = 0; i < threads; ++i) {
      threads_.emplace_back(worker_main, queue_);
      // Named here rather than by the worker, so the name is in place when
      // the pool is handed out.
      std::string name = "vornelic-raw-" + std::to_string(i);
      name.resize(std::min<size_t>(name.size(), 15));  // the kernel's limit
      pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
  } catch (...) {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
    }
    queue_->ready.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->ready.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it finishes its job, finds the queue stopping and returns
    } else {
      t.join();
    }
  }
}

bool WorkerPool::is_current_worker() const { return t_worker_of == queue_.get(); }

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
}

std::shared_ptr<WorkerPool> current_pool() {
  PoolState& state = pool_state();
  std::lock_guard lock(state.mutex);
  if (state.unusable) return nullptr;
  return state.pool;
}

int32_t set_thread_limit(uint32_t threads) {
  PoolState& state = pool_state();
  std::unique_lock lock(state.mutex);
  if (state.unusable) return -1;
  threads = std::max<uint32_t>(threads, 1);
  if (state.pool && state.thread_count == threads) return 0;
  std::shared_ptr<WorkerPool> fresh;
  try {
    fresh = std::make_shared<WorkerPool>(threads);
  } catch (const std::exception&) {
    return -1;  // threads or memory refused: the old pool stays
  } catch (...) {
    state.unusable = true;
    throw;
  }
  std::shared_ptr<WorkerPool> old = std::exchange(state.pool, std::move(fresh));
  state.thread_count = threads;
  lock.unlock();
  // Dropped outside the lock: joining the old workers waits for nothing but
  // their exit, since every running call holds its own reference.
  old.reset();
  return 0;
}

}  // namespace vornelic::rawbridge
