#pragma once
// A lane: a few threads of their own for one kind of long-running work (a
// folder watch, an analysis pass, an import run, a download), so that work
// which lasts minutes never holds a thread of the blocking pool that answers
// the interface. Threads start when work arrives and no thread of the lane is
// free, up to the lane's bound; work beyond it waits in the lane's queue.
// Lanes live until the process ends.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vornelic::runtime {

class Lane {
 public:
  // `name` names the threads ("<name>-<index>", at most 15 bytes kept).
  Lane(std::string name, std::size_t max_threads);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane();  // only for lanes of a test: waits until every queued job has run

  // Queues `job`; never blocks, never fails.
  void post(std::move_only_function<void()> job);

  const std::string& name() const { return name_; }
  std::size_t max_threads() const { return max_threads_; }
  // Jobs running or queued now.
  std::size_t busy() const;
  std::size_t threads() const;

 private:
  void work(std::size_t index);

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t free_ = 0;      // threads waiting for work
  std::size_t running_ = 0;   // jobs being run
  bool closing_ = false;
};

// True on a thread of any lane.
bool on_lane();

}  // namespace vornelic::runtime
