#pragma once
// One-shot channel: one value handed from any thread (a compute pool, a blocking
// call) to one awaiting task. Dropping the sender unsent wakes the receiver with
// nothing.
#include <memory>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/runtime/runtime.h"

namespace vornelic::runtime {

template <typename T>
class OneShot {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (channel_) channel_->try_send(asio::error_code{}, std::nullopt);
    }
    // The channel has room for exactly one value, so this never waits.
    void send(T value) {
      if (auto channel = std::exchange(channel_, nullptr)) channel->try_send(asio::error_code{}, std::move(value));
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // The value, or nothing when the sender was dropped without sending.
    Task<std::optional<T>> receive() {
      auto [ec, value] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::move(value);
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  static std::pair<Sender, Receiver> make() {
    auto channel = std::make_shared<Channel>(global().executor(), 1);
    return {Sender(channel), Receiver(channel)};
  }
};

}  // namespace vornelic::runtime
