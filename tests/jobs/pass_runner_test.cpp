// The pass runner: one pass of a kind at a time (a waiter runs when the flag
// is free and is dropped when the library changes), the cancel cell, the pause
// for the interface and the background turn, progress and events, the lease
// hook and the turn counter. Every wait here is on the runner's condition; the
// limits only keep a broken runner from hanging the test.
#include "core/jobs/pass_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace vornelic::jobs {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLimit{20'000};

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<steady_clock::time_point>> now =
      std::make_shared<std::atomic<steady_clock::time_point>>(steady_clock::time_point{} + 1000s);
  ActivityTracker::Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::chrono::nanoseconds d) const { now->store(now->load() + d); }
};

// Pausing and the gate apply (the light profile) unless said otherwise.
struct Runner {
  explicit Runner(bool applies = true)
      : runner(ActivityTracker([applies] { return applies; }, kActivityCooldown, clock.clock()),
               BackgroundGate([applies] { return applies; })) {}
  FakeClock clock;
  PassRunner runner;
};

PassRequest request_for(PassKind kind, JobKind cancel = JobKind::sync) {
  PassRequest request;
  request.kind = kind;
  request.cancel = cancel;
  return request;
}

bool waiting_for_flag(const PassStatus& s) { return s.waiting == 1; }
bool paused(const PassStatus& s) { return s.paused; }

TEST(PassRunner, OnePassOfAKindAtATime) {
  Runner r;
  PassRunner& runner = r.runner;
  auto held = runner.try_hold(PassKind::library);
  ASSERT_TRUE(held);
  EXPECT_TRUE(runner.status(PassKind::library).running);

  // Refused at once, with the text the page shows; another kind is free.
  auto refused = runner.run(request_for(PassKind::library), [](PassContext&) { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::busy);
  EXPECT_EQ(refused.error().display(), "another library job is already running");
  auto other = runner.run(request_for(PassKind::faces), [](PassContext&) { return 2; });
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2);
  EXPECT_FALSE(runner.try_hold(PassKind::library));

  // A waiter runs once the flag is given back, and holds it while it runs.
  PassRequest waits = request_for(PassKind::library);
  waits.wait_for_flag = true;
  auto waiter = std::async(std::launch::async, [&] {
    return runner.run(waits, [&](PassContext&) { return runner.status(PassKind::library).running; });
  });
  ASSERT_TRUE(runner.wait_for_status(PassKind::library, waiting_for_flag, kLimit));
  held.reset();
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
  auto ran = waiter.get();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran);

  // A waiter meant for a library that is no longer open is dropped at the
  // switch, while the flag is still taken, and its body never runs.
  held = runner.try_hold(PassKind::library);
  ASSERT_TRUE(held);
  waits.epoch = runner.epoch();
  std::atomic<bool> body_ran{false};
  auto stale = std::async(std::launch::async, [&] {
    return runner.run(waits, [&](PassContext&) { body_ran = true; });
  });
  ASSERT_TRUE(runner.wait_for_status(PassKind::library, waiting_for_flag, kLimit));
  runner.next_epoch();
  ASSERT_EQ(stale.wait_for(kLimit), std::future_status::ready);
  auto dropped = stale.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Refusal::Kind::library_changed);
  EXPECT_FALSE(body_ran);
  // Nor does a pass that asks for an old epoch without waiting.
  held.reset();
  PassRequest old = request_for(PassKind::library);
  old.epoch = waits.epoch;
  auto late = runner.run(old, [&](PassContext&) { body_ran = true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Refusal::Kind::library_changed);
  EXPECT_FALSE(body_ran);
  EXPECT_EQ(runner.status(PassKind::library), PassStatus{});
}

TEST(PassRunner, ACancelStopsTheRunningPassOfItsKindAndTheNextPassStartsClear) {
  Runner r(false);
  PassRunner& runner = r.runner;
  runner.cancel(JobKind::sync);  // before any pass: the next pass clears it
  auto ran = runner.run(request_for(PassKind::library), [&](PassContext& pass) {
    std::vector<bool> seen;
    seen.push_back(pass.may_go_on());
    runner.cancel(JobKind::import);  // another kind's cell
    seen.push_back(pass.may_go_on());
    runner.cancel(JobKind::sync);
    seen.push_back(pass.may_go_on());
    seen.push_back(pass.cancelled());
    return seen;
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(compute::is_cancelled(runner.cancel_cell(JobKind::sync)));
  auto next = runner.run(request_for(PassKind::library), [](PassContext& pass) { return pass.may_go_on(); });
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST(PassRunner, APausingPassWaitsForTheInterfaceAndItsCooldown) {
  Runner r;
  PassRunner& runner = r.runner;
  runner.activity().set_busy(true);
  PassRequest request = request_for(PassKind::faces, JobKind::face_scan);
  request.pause_for_activity = true;
  std::atomic<bool> began{false};
  auto pass = std::async(std::launch::async, [&] {
    return runner.run(request, [&](PassContext& ctx) {
      began = true;
      return ctx.may_go_on();
    });
  });
  ASSERT_TRUE(runner.wait_for_status(PassKind::faces, paused, kLimit));
  // Idle: the cooldown still holds it; past the cooldown it goes on.
  runner.activity().set_busy(false);
  r.clock.advance(kActivityCooldown - 1s);
  runner.activity().wake();
  EXPECT_TRUE(runner.status(PassKind::faces).paused);
  EXPECT_FALSE(began);
  r.clock.advance(1s);
  runner.activity().wake();
  ASSERT_EQ(pass.wait_for(kLimit), std::future_status::ready);
  auto done = pass.get();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  // Busy again: a pass between items waits there, and a cancel ends the wait.
  std::promise<void> at_item, busy;
  auto second = std::async(std::launch::async, [&] {
    return runner.run(request, [&](PassContext& ctx) {
      at_item.set_value();
      busy.get_future().wait();
      return ctx.may_go_on();
    });
  });
  at_item.get_future().wait();
  runner.activity().set_busy(true);
  busy.set_value();
  ASSERT_TRUE(runner.wait_for_status(PassKind::faces, paused, kLimit));
  runner.cancel(JobKind::face_scan);
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  auto cancelled = second.get();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

TEST(PassRunner, PausingPassesTakeTheBackgroundTurnOneAtATime) {
  Runner r;
  PassRunner& runner = r.runner;
  PassRequest faces = request_for(PassKind::faces, JobKind::face_scan);
  faces.pause_for_activity = true;
  PassRequest tags = request_for(PassKind::tags, JobKind::tag_scan);
  tags.pause_for_activity = true;

  auto first = runner.begin(faces);
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] { return runner.run(tags, [](PassContext&) { return 7; }); });
  ASSERT_TRUE(runner.wait_for_status(PassKind::tags, paused, kLimit));
  { auto end = std::move(*first); }  // the first pass ends: the turn passes on
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  auto ran = second.get();
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 7);

  // A pass cancelled while it waits for the turn does not run.
  auto holder = runner.begin(faces);
  ASSERT_TRUE(holder);
  auto third = std::async(std::launch::async, [&] { return runner.run(tags, [](PassContext&) { return 8; }); });
  ASSERT_TRUE(runner.wait_for_status(PassKind::tags, paused, kLimit));
  runner.cancel(JobKind::tag_scan);
  ASSERT_EQ(third.wait_for(kLimit), std::future_status::ready);
  auto refused = third.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::cancelled);
  EXPECT_FALSE(runner.status(PassKind::tags).running);
}

TEST(PassRunner, EventsGoToThePassSinkAndProgressIsSeenWhileItRuns) {
  Runner r(false);
  PassRunner& runner = r.runner;
  std::vector<std::string> events;
  PassRequest request = request_for(PassKind::ocr, JobKind::ocr_scan);
  request.events = [&](const nlohmann::ordered_json& e) { events.push_back(e.dump()); };
  auto seen = runner.run(request, [&](PassContext& pass) {
    std::vector<PassStatus> statuses;
    pass.emit({{"type", "started"}, {"candidates", 2}});
    statuses.push_back(runner.status(PassKind::ocr));
    pass.progress(1, 2);
    pass.emit({{"type", "progress"}, {"processed", 1}});
    statuses.push_back(runner.status(PassKind::ocr));
    return statuses;
  });
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0], (PassStatus{true, false, 0, {0, 0}}));
  EXPECT_EQ((*seen)[1], (PassStatus{true, false, 0, {1, 2}}));
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"started","candidates":2})",
                                              R"({"type":"progress","processed":1})"}));
  EXPECT_EQ(runner.status(PassKind::ocr), PassStatus{}) << "nothing of an ended pass is left";
}

class CountingLease final : public AnalysisLease {
 public:
  explicit CountingLease(std::atomic<int>& held) : held_(held) { ++held_; }
  ~CountingLease() override { --held_; }

 private:
  std::atomic<int>& held_;
};

class FakeHook final : public LeaseHook {
 public:
  std::atomic<int> held{0};
  std::optional<LeaseRefusal> refuse;
  Result<std::unique_ptr<AnalysisLease>, LeaseRefusal> acquire(const CancelFlag&) override {
    if (refuse) return fail(*refuse);
    return std::make_unique<CountingLease>(held);
  }
};

TEST(PassRunner, APassThatNeedsTheLeaseRunsOnlyWhileItHoldsIt) {
  Runner r(false);
  PassRunner& runner = r.runner;
  PassRequest request = request_for(PassKind::tags, JobKind::tag_scan);
  auto hook = std::make_shared<FakeHook>();
  request.lease = hook;
  auto body = [](PassContext& pass) { return pass.lease() != nullptr; };

  struct Case {
    LeaseRefusal refusal;
    Refusal::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {{"Laptop", ""}, Refusal::Kind::held_elsewhere, R"({"code":"ml_running_elsewhere","device":"Laptop"})"},
      {{std::nullopt, "io error at /lib: the share is gone"}, Refusal::Kind::no_lease,
       "io error at /lib: the share is gone"},
  };
  for (const auto& c : cases) {
    hook->refuse = c.refusal;
    auto refused = runner.run(request, body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().display(), c.display);
    EXPECT_FALSE(runner.status(PassKind::tags).running) << "a refused pass gives its flag back";
  }

  hook->refuse.reset();
  auto held = runner.run(request, [&](PassContext& pass) { return pass.lease() != nullptr && hook->held == 1; });
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(hook->held, 0) << "given back at the pass's end";
}

TEST(PassRunner, TurnsAreCountedAndALoopsWaitEndsAtALibrarySwitch) {
  Runner r(false);
  PassRunner& runner = r.runner;
  const std::uint64_t epoch = runner.epoch();
  auto loop = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!runner.wait_until(steady_clock::now() + 1ms, epoch)) return false;
      runner.count_turn();
    }
    // A tick far away: only the switch ends this wait.
    return runner.wait_until(steady_clock::now() + 24h, epoch);
  });
  ASSERT_TRUE(runner.wait_for_turns(3, kLimit));
  EXPECT_EQ(runner.turns_done(), 3u);
  runner.next_epoch();
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(loop.get()) << "the wait says the library changed";
  EXPECT_FALSE(runner.wait_for_turns(4, 0ms));
}

}  // namespace
}  // namespace vornelic::jobs
