#pragma once
// Asynchronous lock for code that runs as tasks: waiting for it suspends the
// task instead of blocking a worker thread. A channel of capacity one serves as
// the single permit, so Asio does all the queueing.
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/runtime/runtime.h"

namespace vornelic::runtime {

class AsyncMutex {
  // The bool is a dummy: a channel of void(error_code) alone is ambiguous in Asio.
  using Permit = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto m = std::exchange(mutex_, nullptr)) m->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  AsyncMutex() : permit_(global().executor(), 1) {}

  Task<Guard> lock() {
    co_await permit_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
  }
  // Takes the permit when it is free at this instant.
  bool try_lock_raw() { return permit_.try_send(asio::error_code{}, true); }
  Guard adopt() { return Guard(this); }

 private:
  void unlock() { permit_.try_receive([](asio::error_code, bool) {}); }
  Permit permit_;
};

// AsyncMutex with the data it guards.
template <typename T>
class AsyncLocked {
 public:
  explicit AsyncLocked(T value = T{}) : value_(std::move(value)) {}
  Task<std::pair<AsyncMutex::Guard, T*>> lock() {
    auto guard = co_await mutex_.lock();
    co_return std::pair<AsyncMutex::Guard, T*>{std::move(guard), &value_};
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace vornelic::runtime
