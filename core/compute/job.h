#pragma once
// Pool jobs: asynchronous code hands CPU work to a compute pool and awaits its
// result through a one-shot channel, so no runtime worker is ever blocked.
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/compute/oneshot.h"
#include "core/compute/pools.h"
#include "core/compute/thread_pool.h"
#include "core/util/exception_text.h"
#include "core/util/result.h"

namespace vornelic::compute {

// Failure of a pool job as the awaiting code sees it.
class JobError {
 public:
  enum class Kind { Panicked, Dropped };

  static JobError panicked(std::string message) { return JobError(Kind::Panicked, std::move(message)); }
  static JobError dropped() { return JobError(Kind::Dropped, {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;

  bool operator==(const JobError&) const = default;

 private:
  JobError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

namespace detail {
void log_job_panic(const std::string& message);
}  // namespace detail

// Runs work() on this thread as a pool job runs it: its value, or Panicked
// (logged) with the message of an exception escaping it. For several steps of
// one job that must each fail as a job of their own would.
template <typename Work>
Result<std::invoke_result_t<Work&>, JobError> run_caught(Work& work) {
  using Value = std::invoke_result_t<Work&>;
  using Outcome = Result<Value, JobError>;
  try {
    if constexpr (std::is_void_v<Value>) {
      work();
      return Outcome();
    } else {
      return Outcome(std::in_place, work());
    }
  } catch (...) {
    std::string message = util::exception_text(std::current_exception());
    detail::log_job_panic(message);
    return fail(JobError::panicked(std::move(message)));
  }
}

// Runs work() on `pool` and awaits its result: the work's own return value, or
// JobError. An exception escaping the work becomes Panicked with its message;
// a job that ends without sending gives Dropped. If the awaiting coroutine goes
// away, the work still runs to its end and its result is discarded.
template <typename Work>
auto run_on_pool(std::shared_ptr<ThreadPool> pool, Work work)
    -> asio::awaitable<Result<std::invoke_result_t<Work&>, JobError>> {
  using Value = std::invoke_result_t<Work&>;
  using Outcome = Result<Value, JobError>;
  // No structured binding here: g++ 12 mislays bindings across a suspension.
  Sender<Outcome> sender;
  Receiver<Outcome> receiver = sender.receiver();
  pool->submit([work = std::move(work), sender = std::move(sender)]() mutable {
    sender.send(run_caught(work));
  });
  pool.reset();  // the queued job keeps the pool alive, not the awaiting side
  std::optional<Outcome> outcome = co_await receiver.receive();
  if (!outcome) co_return fail(JobError::dropped());
  co_return std::move(*outcome);
}

// The hand-over to the process-wide background pool: the pool reference is
// taken under the pools' read lock, which is not held while the job runs.
template <typename Work>
auto run_on_background_pool(Work work) -> asio::awaitable<Result<std::invoke_result_t<Work&>, JobError>> {
  return run_on_pool(background_pool(), std::move(work));
}

// The same on the foreground pool, for interactive pixel work.
template <typename Work>
auto run_on_foreground_pool(Work work) -> asio::awaitable<Result<std::invoke_result_t<Work&>, JobError>> {
  return run_on_pool(foreground_pool(), std::move(work));
}

// The same for a thread that may block (a pass on a blocking-pool thread):
// queues work() on `pool` and waits for its result on this thread. A job the
// pool drops unrun gives Dropped.
template <typename Work>
auto wait_on_pool(std::shared_ptr<ThreadPool> pool, Work work) -> Result<std::invoke_result_t<Work&>, JobError> {
  using Outcome = Result<std::invoke_result_t<Work&>, JobError>;
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  pool->submit([work = std::move(work), promise = std::move(promise)]() mutable {
    promise.set_value(run_caught(work));
  });
  pool.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {  // the promise went unfulfilled
    return fail(JobError::dropped());
  }
}

}  // namespace vornelic::compute
