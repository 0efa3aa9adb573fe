#include "core/runtime/lane.h"

#include <pthread.h>

#include <thread>

#include <fmt/format.h>


namespace vornelic::runtime {
namespace {
thread_local bool t_on_lane = false;
}  // namespace

bool on_lane() { return t_on_lane; }

Lane::Lane(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

Lane::~Lane() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  idle_.wait(lock, [&] { return threads_ == 0; });
}

void Lane::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (free_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // it waits for a thread of the lane to finish
  const std::size_t index = threads_++;
  ++free_;  // the new thread takes this job as soon as it starts
  std::thread([this, index] { work(index); }).detach();
}

std::size_t Lane::busy() const {
  std::lock_guard lock(mutex_);
  return running_ + queue_.size();
}

std::size_t Lane::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void Lane::work(std::size_t index) {
  t_on_lane = true;
  const std::string thread_name = fmt::format("{}-{}", name_, index).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closing
    auto job = std::move(queue_.front());
    queue_.pop_front();
    --free_;
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the lane counts it done
    lock.lock();
    --running_;
    ++free_;
  }
  --free_;
  --threads_;
  idle_.notify_all();
}

}  // namespace vornelic::runtime
