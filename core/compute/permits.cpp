/*
 * Hands a set number of permits to coroutines in the order they asked. acquire_impl takes a free
 * permit at once or queues a Waiter and suspends in wait_for_grant; give_back passes a returned
 * permit to the front waiter, or counts it as free when nobody waits. One mutex guards the count,
 * the queue and the waiters' fields, and wake callbacks run after it is released. With a single
 * permit held by A while B and C queue, A's release leaves the count at 0 and grants B.
 */
#include "core/compute/permits.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/util/panic.h"

namespace vornelic::compute {

// A coroutine waiting in the queue. Both fields are guarded by the Permits mutex.
// `granted` means a released permit was handed to this waiter directly; `wake`
// resumes the coroutine and is taken by whichever comes first, the grant or
// the poll timer.
struct Permits::Waiter : std::enable_shared_from_this<Waiter> {
  bool granted = false;
  std::move_only_function<void()> wake;
};

void Permits::Permit::release() {
  // Emptying owner_ first makes a second release, such as the destructor's, do nothing, so a
  // permit is returned once. The local reference keeps the Permits alive through give_back.
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Permits> Permits::create(std::size_t count) {
  return std::shared_ptr<Permits>(new Permits(count));
}

std::size_t Permits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Permits::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::optional<Permits::Permit> Permits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

void Permits::give_back() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // Hand the permit straight to the oldest waiter so that no newcomer can
    // take it first.
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    wake = std::move(next->wake);
    next->wake = nullptr;
  }
  // Empty when the waiter has not suspended yet or its poll timer took the callback; the coroutine
  // then finds `granted` by itself.
  if (wake) wake();
}

asio::awaitable<void> Permits::wait_for_grant(std::shared_ptr<Waiter> waiter,
                                              std::optional<std::chrono::nanoseconds> poll) {
  // Raw pointers only, kept valid by this frame (see detail::wait_closed on
  // g++ 12 and async_initiate).
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [permits = this, entry = waiter.get(), poll](auto handler) {
        auto self = permits->shared_from_this();
        auto waiter = entry->shared_from_this();
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto executor = work.get_executor();
        std::unique_lock lock(self->mutex_);
        // A grant can land after acquire_impl's check but before this lock, when there was no
        // callback to take. Without this second look an unpolled waiter would sleep forever.
        if (waiter->granted) {
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        waiter->wake = [handler = std::move(handler), work = std::move(work)]() mutable {
          auto target = work.get_executor();
          asio::post(target, std::move(handler));
        };
        lock.unlock();
        if (!poll) return;
        auto timer = std::make_shared<asio::steady_timer>(executor, *poll);
        // The capture of `timer` keeps it alive until it fires. After an earlier grant it finds
        // `wake` empty, so the handler is never posted twice.
        timer->async_wait([self, waiter, timer](const std::error_code&) {
          std::move_only_function<void()> wake;
          {
            std::lock_guard inner(self->mutex_);
            wake = std::move(waiter->wake);
            waiter->wake = nullptr;
          }
          if (wake) wake();
        });
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<Permits::Permit>> Permits::acquire_impl(CancelFlag cancel,
                                                                       std::optional<std::chrono::nanoseconds> poll) {
  if (is_cancelled(cancel)) co_return std::nullopt;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    waiters_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The grant is tested before the cancel flag: a granted waiter has already left the queue,
      // and returning none here would lose its permit.
      if (waiter->granted) co_return Permit(shared_from_this());
      if (is_cancelled(cancel)) {
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        VORNELIC_ASSERT(it != waiters_.end(), "an ungranted permit waiter is queued");
        waiters_.erase(it);
        co_return std::nullopt;
      }
    }
    // Returns on a grant or a poll tick, so the loop checks again; a waiter keeps its place in the
    // queue across ticks.
    co_await wait_for_grant(waiter, poll);
  }
}

asio::awaitable<Permits::Permit> Permits::acquire() {
  // A null flag never counts as cancelled, so neither path that returns none can be taken.
  std::optional<Permit> permit = co_await acquire_impl(nullptr, std::nullopt);
  VORNELIC_ASSERT(permit.has_value(), "an uncancellable permit wait ends with a permit");
  co_return std::move(*permit);
}

asio::awaitable<std::optional<Permits::Permit>> Permits::acquire_unless(CancelFlag cancel,
                                                                         std::chrono::nanoseconds poll) {
  return acquire_impl(std::move(cancel), poll);
}

}  // namespace vornelic::compute
