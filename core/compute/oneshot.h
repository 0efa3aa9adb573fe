#pragma once
// One-value channels between threads and coroutines on the asynchronous
// runtime (Asio). A Sender publishes at most one value; dropping it unsent
// closes the channel, which the receiving side sees as "no value". Waiting
// never blocks a thread: the waiting coroutine is resumed on its own executor.
//
//   Receiver     the single receiver of a one-shot result; takes the value.
//   Subscription one of any number of observers; each gets a copy.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <functional>
#include <future>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vornelic::compute {

namespace detail {

template <typename T>
struct Cell {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  std::vector<std::move_only_function<void()>> waiters;

  void close(std::optional<T> published) {
    std::vector<std::move_only_function<void()>> woken;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      value = std::move(published);
      closed = true;
      woken.swap(waiters);
    }
    for (auto& wake : woken) wake();
  }
};

// Resumes the awaiting coroutine, on its own executor, once the cell is closed.
//
// The initiation captures only a raw pointer, kept valid by `cell` in this
// frame: g++ 12 destroys a non-trivial initiation object twice when Asio's
// use_awaitable turns it into a coroutine parameter, so anything passed to
// async_initiate with use_awaitable must be trivially destructible.
template <typename T>
asio::awaitable<void> wait_closed(std::shared_ptr<Cell<T>> cell) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw = cell.get()](auto handler) {
        // The work guard keeps the runtime from running out of work while the
        // coroutine waits for a value that another thread will send.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::unique_lock lock(raw->mutex);
        if (raw->closed) {
          lock.unlock();
          asio::post(work.get_executor(), std::move(handler));
          return;
        }
        raw->waiters.emplace_back([handler = std::move(handler), work = std::move(work)]() mutable {
          auto executor = work.get_executor();
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// The coroutines own the cell, so a receive outlives the handle it came from.
template <typename T>
asio::awaitable<std::optional<T>> receive_copy(std::shared_ptr<Cell<T>> cell) {
  co_await wait_closed(cell);
  std::optional<T> copy;
  {
    std::lock_guard lock(cell->mutex);
    copy = cell->value;
  }
  co_return copy;
}

template <typename T>
asio::awaitable<std::optional<T>> receive_take(std::shared_ptr<Cell<T>> cell) {
  co_await wait_closed(cell);
  std::optional<T> taken;
  {
    std::lock_guard lock(cell->mutex);
    taken = std::exchange(cell->value, std::nullopt);
  }
  co_return taken;
}

}  // namespace detail

template <typename T>
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}

  // A copy of the value, or none when the channel closed without one.
  asio::awaitable<std::optional<T>> receive() const { return detail::receive_copy(cell_); }
  // The same for a thread that may block: waits on this thread until the
  // channel closes.
  std::optional<T> wait() const {
    std::unique_lock lock(cell_->mutex);
    if (!cell_->closed) {
      auto closed = std::make_shared<std::promise<void>>();
      std::future<void> done = closed->get_future();
      cell_->waiters.emplace_back([closed] { closed->set_value(); });
      lock.unlock();
      done.wait();
      lock.lock();
    }
    return cell_->value;
  }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The value, or none when the channel closed without one. Call once.
  asio::awaitable<std::optional<T>> receive() { return detail::receive_take(cell_); }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <typename T>
class Sender {
 public:
  Sender() : cell_(std::make_shared<detail::Cell<T>>()) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Publishes the value and closes the channel. Without a receiver the value is
  // simply dropped with the channel.
  void send(T value) {
    if (auto cell = std::move(cell_)) cell->close(std::move(value));
  }

  // Closes the channel without a value (also done by the destructor).
  void close() {
    if (auto cell = std::move(cell_)) cell->close(std::nullopt);
  }

  // A new observer of this channel; valid until the Sender has sent or closed.
  Subscription<T> subscribe() const { return Subscription<T>(cell_); }
  Receiver<T> receiver() const { return Receiver<T>(cell_); }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

// A one-shot channel: one sender, one receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  Sender<T> sender;
  Receiver<T> receiver = sender.receiver();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace vornelic::compute
