#include "core/jobs/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace vornelic::jobs {
namespace {

using Builds = SingleFlight<std::string, std::string>;

// A unit of work that runs until the test lets it finish, recording that it ran
// and whether it saw its cancellation flag raised.
struct ControlledWork {
  compute::Sender<bool> finish;
  std::atomic<int>* started;
  std::string result;
  CancelFlag seen_flag{};

  Builds::Work work() {
    return [done = finish.subscribe(), started = started, result = result,
            seen = &seen_flag](CancelFlag cancel) -> asio::awaitable<std::string> {
      ++*started;
      *seen = cancel;
      co_await done.receive();
      co_return cancel->load() ? result + " (cancelled)" : result;
    };
  }
};

// Lets queued handlers run without waiting for the whole context to drain.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(SingleFlight, RequestsForOneKeyShareOneWork) {
  Builds builds;
  std::atomic<int> started{0};
  ControlledWork a{{}, &started, "proxy-a"};
  ControlledWork unused{{}, &started, "never"};
  asio::io_context io;
  auto first = asio::co_spawn(io, builds.run("asset-1", a.work()), asio::use_future);
  auto second = asio::co_spawn(io, builds.run("asset-1", unused.work()), asio::use_future);
  settle(io);
  EXPECT_EQ(started.load(), 1);
  a.finish.send(true);
  io.run();
  EXPECT_EQ(first.get(), "proxy-a");
  EXPECT_EQ(second.get(), "proxy-a");

  // A finished flight is gone: the next request starts a new one.
  ControlledWork again{{}, &started, "proxy-a2"};
  auto third = asio::co_spawn(io, builds.run("asset-1", again.work()), asio::use_future);
  settle(io);
  EXPECT_EQ(started.load(), 2);
  again.finish.send(true);
  io.run();
  EXPECT_EQ(third.get(), "proxy-a2");
}

TEST(SingleFlight, CancelRaisesTheFlagAndWaitersGetTheOutcome) {
  Builds builds;
  EXPECT_FALSE(builds.cancel("asset-1")) << "nothing to cancel";

  std::atomic<int> started{0};
  ControlledWork a{{}, &started, "proxy-a"};
  asio::io_context io;
  auto waiter = asio::co_spawn(io, builds.run("asset-1", a.work()), asio::use_future);
  settle(io);
  EXPECT_TRUE(builds.cancel("asset-1"));
  ASSERT_TRUE(a.seen_flag);
  EXPECT_TRUE(a.seen_flag->load());
  EXPECT_FALSE(builds.cancel("asset-1")) << "the key was freed at once";
  a.finish.send(true);
  io.run();
  EXPECT_EQ(waiter.get(), "proxy-a (cancelled)");
}

TEST(SingleFlight, OldFlightLeavesTheNewOneInPlace) {
  Builds builds;
  const Builds copy = builds;  // copies share the registry
  std::atomic<int> started{0};
  ControlledWork old_work{{}, &started, "old"};
  ControlledWork new_work{{}, &started, "new"};
  ControlledWork unused{{}, &started, "never"};
  asio::io_context io;
  auto old_waiter = asio::co_spawn(io, builds.run("asset-1", old_work.work()), asio::use_future);
  settle(io);
  ASSERT_TRUE(copy.cancel("asset-1"));
  auto new_waiter = asio::co_spawn(io, copy.run("asset-1", new_work.work()), asio::use_future);
  settle(io);
  EXPECT_EQ(started.load(), 2) << "the cancelled work and the new one run side by side";

  old_work.finish.send(true);
  settle(io);
  EXPECT_EQ(old_waiter.get(), "old (cancelled)");
  // The old flight's end must not have removed the new flight: this joins it.
  auto joined = asio::co_spawn(io, builds.run("asset-1", unused.work()), asio::use_future);
  settle(io);
  EXPECT_EQ(started.load(), 2);
  new_work.finish.send(true);
  io.run();
  EXPECT_EQ(new_waiter.get(), "new");
  EXPECT_EQ(joined.get(), "new");
}

TEST(SingleFlight, WorkThatThrowsClosesTheFlight) {
  Builds builds;
  asio::io_context io;
  auto failing = [](CancelFlag) -> asio::awaitable<std::string> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("ffmpeg vanished");
  };
  auto waiter = asio::co_spawn(io, builds.run("asset-1", failing), asio::use_future);
  io.run();
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_FALSE(builds.cancel("asset-1")) << "a closed flight does not stay registered";
}

TEST(SingleFlight, KeysAreIndependent) {
  Builds builds;
  std::atomic<int> started{0};
  ControlledWork a{{}, &started, "a"};
  ControlledWork b{{}, &started, "b"};
  asio::io_context io;
  auto fa = asio::co_spawn(io, builds.run("asset-a", a.work()), asio::use_future);
  auto fb = asio::co_spawn(io, builds.run("asset-b", b.work()), asio::use_future);
  settle(io);
  EXPECT_EQ(started.load(), 2);
  b.finish.send(true);
  a.finish.send(true);
  io.run();
  EXPECT_EQ(fa.get(), "a");
  EXPECT_EQ(fb.get(), "b");
}

// A thread that may block runs the flight it starts itself and shares the
// outcome with a thread that joins meanwhile; nothing goes to any pool, and a
// joiner that comes after the end starts a new flight.
TEST(SingleFlight, AFlightRunHereRunsOnTheStartingThreadAndIsShared) {
  Builds builds;
  std::atomic<int> started{0};
  compute::Sender<bool> finish;
  auto release = finish.subscribe();
  std::thread::id ran_on;
  auto work = [&](CancelFlag) {
    ++started;
    ran_on = std::this_thread::get_id();
    release.wait();
    return std::string("view");
  };
  std::thread::id starter;
  std::optional<std::string> first;
  std::thread a([&] {
    starter = std::this_thread::get_id();
    first = builds.run_here("asset-1", work);
  });
  while (started.load() == 0) std::this_thread::yield();
  std::optional<std::string> joined;
  std::thread b([&] { joined = builds.run_here("asset-1", [](CancelFlag) { return std::string("never"); }); });
  // b has joined once it waits; the flight ends only when let go.
  finish.send(true);
  a.join();
  b.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ran_on, starter);
  EXPECT_EQ(first, "view");
  EXPECT_TRUE(joined == "view" || joined == "never") << *joined;  // b may come after the end: a flight of its own
  EXPECT_EQ(builds.run_here("asset-1", [](CancelFlag) { return std::string("again"); }), "again");
}

// A work that throws gives every requester no outcome.
TEST(SingleFlight, AFlightRunHereThatThrowsGivesNoOutcome) {
  Builds builds;
  EXPECT_EQ(builds.run_here("k", [](CancelFlag) -> std::string { throw std::runtime_error("lost"); }), std::nullopt);
  EXPECT_EQ(builds.run_here("k", [](CancelFlag) { return std::string("ok"); }), "ok");
}

}  // namespace
}  // namespace vornelic::jobs
