#pragma once
// Runs coroutines of the asynchronous runtime to their end inside a test.
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace vornelic::testing {

// Runs `io` until it has no work left, then returns the coroutine's result
// (rethrowing its exception).
template <typename T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> coroutine) {
  std::future<T> result = asio::co_spawn(io, std::move(coroutine), asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

template <typename T>
T run_awaitable(asio::awaitable<T> coroutine) {
  asio::io_context io;
  return run_awaitable(io, std::move(coroutine));
}

}  // namespace vornelic::testing
