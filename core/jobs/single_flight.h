#pragma once
// At most one piece of work per key: the first request starts a flight, later
// requests for the same key join it, and every requester receives the same
// outcome. A flight can be cancelled by key; cancelling only raises the flag
// handed to the work, which must end early by itself, and the requesters
// already waiting still get whatever outcome the work ends with.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/compute/cancel_flag.h"
#include "core/compute/oneshot.h"
#include "core/observability/log.h"
#include "core/util/exception_text.h"

namespace vornelic::jobs {

using compute::CancelFlag;

// Cheap to copy; copies share the flights and the counter.
template <typename Key, typename Outcome, typename Hash = std::hash<Key>>
class SingleFlight {
 public:
  using Work = std::function<asio::awaitable<Outcome>(CancelFlag cancel)>;

  // The flight's outcome, or none when its channel closed without one (the
  // work ended by an exception, or its task was destroyed before publishing).
  // `work` is discarded unrun when the key joins a running flight. The flight
  // runs on the caller's executor, independently of the requesters.
  asio::awaitable<std::optional<Outcome>> run(Key key, Work work) const {
    compute::Sender<Outcome> sender;
    CancelFlag cancel = compute::make_cancel_flag();
    std::optional<compute::Subscription<Outcome>> subscription;
    std::uint64_t number = 0;
    bool start = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->flights.find(key); it != shared_->flights.end()) {
        subscription = it->second.subscription;
      } else {
        number = shared_->counter.fetch_add(1, std::memory_order_relaxed);
        shared_->flights.emplace(key, Flight{cancel, sender.subscribe(), number});
        // The requester subscribes before the flight starts, so an outcome
        // published at once still reaches it.
        subscription = sender.subscribe();
        start = true;
      }
    }
    if (start) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     fly(shared_, std::move(key), number, std::move(work), std::move(cancel), std::move(sender)),
                     asio::detached);
    }
    co_return co_await subscription->receive();
  }

  // The same for a thread that may block: a flight this call starts runs its
  // work right here, on the calling thread; a call that joins one waits here
  // for the outcome of the work another thread is running already. Nothing is
  // queued to any pool, so a pool thread may call this.
  std::optional<Outcome> run_here(Key key, std::function<Outcome(CancelFlag cancel)> work) const {
    compute::Sender<Outcome> sender;
    CancelFlag cancel = compute::make_cancel_flag();
    std::uint64_t number = 0;
    std::optional<compute::Subscription<Outcome>> joined;
    {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->flights.find(key); it != shared_->flights.end()) {
        joined = it->second.subscription;
      } else {
        number = shared_->counter.fetch_add(1, std::memory_order_relaxed);
        shared_->flights.emplace(key, Flight{cancel, sender.subscribe(), number});
      }
    }
    if (joined) return joined->wait();
    std::optional<Outcome> outcome;
    try {
      outcome.emplace(work(cancel));
    } catch (...) {
      log_stopped();
    }
    cancel.reset();
    land(*shared_, key, number);
    if (outcome) sender.send(*outcome);
    return outcome;
  }

  // Whether a flight for the key was registered; if so its flag is raised and
  // the key is free for a new flight at once.
  bool cancel(const Key& key) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->flights.find(key);
    if (it == shared_->flights.end()) return false;
    it->second.cancel->store(true, std::memory_order_release);
    shared_->flights.erase(it);
    return true;
  }

 private:
  struct Flight {
    CancelFlag cancel;
    compute::Subscription<Outcome> subscription;  // keeps the outcome observed while registered
    std::uint64_t number;
  };
  struct Shared {
    std::mutex mutex;
    std::unordered_map<Key, Flight, Hash> flights;
    std::atomic<std::uint64_t> counter{0};
  };

  static void log_stopped() {
    // No outcome: the requesters see the channel close.
    log::error("vornelic_core::jobs", "a single-flight job ended with an exception",
               {{"error", util::exception_text(std::current_exception())}});
  }

  // The flight's entry goes when its work ends; a flight started after a
  // cancellation carries another number and stays.
  static void land(Shared& shared, const Key& key, std::uint64_t number) {
    std::lock_guard lock(shared.mutex);
    if (auto it = shared.flights.find(key); it != shared.flights.end() && it->second.number == number)
      shared.flights.erase(it);
  }

  static asio::awaitable<void> fly(std::shared_ptr<Shared> shared, Key key, std::uint64_t number, Work work,
                                   CancelFlag cancel, compute::Sender<Outcome> sender) {
    std::optional<Outcome> outcome;
    try {
      outcome.emplace(co_await work(cancel));
    } catch (...) {
      log_stopped();
    }
    cancel.reset();
    land(*shared, key, number);
    if (outcome) sender.send(std::move(*outcome));
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vornelic::jobs
