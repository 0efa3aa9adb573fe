#pragma once
// An asynchronous counting semaphore: coroutines wait for a permit without
// blocking a runtime worker, in the order they asked. With one permit it is the
// one-holder asynchronous lock of the background gate; the import limiter is
// one sized by the background pool.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/compute/cancel_flag.h"

namespace vornelic::compute {

class Permits : public std::enable_shared_from_this<Permits> {
 public:
  // A held permit, given back when it is released or destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Permits> owner_;
  };

  static std::shared_ptr<Permits> create(std::size_t count);

  // Waits for a permit.
  asio::awaitable<Permit> acquire();
  // Waits for a permit unless `cancel` is found set: it is looked at first and
  // then every `poll` while waiting; none when it was set.
  asio::awaitable<std::optional<Permit>> acquire_unless(CancelFlag cancel, std::chrono::nanoseconds poll);
  // A permit if one is free and nobody is waiting for it.
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  // Coroutines queued for a permit.
  std::size_t waiting() const;

  struct Waiter;

 private:
  explicit Permits(std::size_t count) : available_(count) {}
  void give_back();
  asio::awaitable<void> wait_for_grant(std::shared_ptr<Waiter> waiter, std::optional<std::chrono::nanoseconds> poll);
  asio::awaitable<std::optional<Permit>> acquire_impl(CancelFlag cancel, std::optional<std::chrono::nanoseconds> poll);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vornelic::compute
