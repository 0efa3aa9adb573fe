/*
 * Drives the boot state, its watchdog and the hand-over by hand. Reports and observed steps change
 * a BootState, whose snapshot gives each step's state and the outcome drawn from them.
 * WatchdogClock::poll takes that state and a time point, may itself fail the starting step, and
 * returns an action for its caller to carry out. Since the time is an argument, the tests cover
 * two minutes of boot without sleeping. The steps are indexed in boot order: 0 is starting, 1 to 3
 * are the library steps observed one by one, and 4 is loading the library data.
 */
#include "app/boot_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/boot.h"
#include "tests/app/fake_shell.h"

namespace vornelic::app {
namespace {

using Action = WatchdogClock::Action;
using std::chrono::milliseconds;
using std::chrono::seconds;

StepReport done() { return {true}; }

// Takes a state to ready, also one whose library steps have already begun. Observing a step marks
// it as finished and moves on to the next. A failed ASSERT leaves only this helper, not the
// calling test.
void finish_all(BootState& s) {
  ASSERT_TRUE(s.apply_report(BootStep::starting, done()));
  s.begin_library_steps();
  s.observe_step(BootStep::open_library);
  s.observe_step(BootStep::migrate_database);
  s.observe_step(BootStep::repair_details);
  ASSERT_TRUE(s.apply_report(BootStep::load_library_data, done()));
}

TEST(BootState, OutcomeFollowsTheSteps) {
  BootState s;
  EXPECT_EQ(s.snapshot().outcome, BootOutcome::in_progress);
  s.begin_library_steps();
  s.observe_step(BootStep::open_library);
  // Observing open_library, index 1, has set index 2 running.
  EXPECT_EQ(s.snapshot().steps[2].kind, StepState::Kind::running);
  finish_all(s);
  EXPECT_EQ(s.snapshot().outcome, BootOutcome::ready);

  BootState failed_load;
  finish_all(failed_load);
  // A step that was already done can still fail before the hand-over, and takes the outcome from
  // ready to failed.
  ASSERT_TRUE(failed_load.apply_report(BootStep::load_library_data, {false, BootFailure::load_failed}));
  EXPECT_EQ(failed_load.snapshot().outcome, BootOutcome::failed);

  BootState skipped;
  skipped.skip_library_steps();
  // Skipped steps do not hold the boot up, but starting is still running, so the outcome stays
  // open until its report comes.
  EXPECT_EQ(skipped.snapshot().outcome, BootOutcome::in_progress);
  ASSERT_TRUE(skipped.apply_report(BootStep::starting, done()));
  EXPECT_EQ(skipped.snapshot().outcome, BootOutcome::ready);

  // After the hand-over a late failure changes nothing.
  skipped.mark_handed_over();
  // The late report is still accepted, hence the true; it just leaves both the step and the
  // outcome as they were.
  ASSERT_TRUE(skipped.apply_report(BootStep::load_library_data, {false, BootFailure::load_failed}));
  EXPECT_EQ(skipped.snapshot().outcome, BootOutcome::handed_over);
  EXPECT_EQ(skipped.snapshot().steps[4].kind, StepState::Kind::skipped);
}

TEST(BootState, FailingTheRunningLibraryStepUsesItsFailureKind) {
  BootState s;
  s.begin_library_steps();
  s.observe_step(BootStep::open_library);
  // The failure kind follows from the step that is running: index 2 here gives migration_failed.
  // Below, where nothing was observed, index 1 is running and gives library_open_failed.
  s.fail_running_library_step();
  auto snap = s.snapshot();
  EXPECT_EQ(snap.steps[2], (StepState{StepState::Kind::failed, BootFailure::migration_failed}));
  // Without a reason the detail key is left out altogether.
  EXPECT_EQ(to_json(snap.steps[2]).dump(), R"({"kind":"failed","failure":"migration_failed"})");

  // The backend's reason travels with its failure, so the splash can show it.
  BootState why;
  why.begin_library_steps();
  why.fail_running_library_step("library manifest is malformed: EOF while parsing");
  EXPECT_EQ(to_json(why.snapshot().steps[1]).dump(),
            R"({"kind":"failed","failure":"library_open_failed","detail":"library manifest is malformed: EOF while parsing"})");
  why.reset();
  EXPECT_EQ(to_json(why.snapshot().steps[1]).dump(), R"({"kind":"pending"})");
}

TEST(BootState, ReadsStepReports) {
  EXPECT_TRUE(read_step_report(Json::parse(R"({"kind":"done"})"))->done);
  auto failed = read_step_report(Json::parse(R"({"kind":"failed","failure":"load_failed"})"));
  EXPECT_EQ(failed->failure, BootFailure::load_failed);
  // The bare word is refused although it names a valid kind: a report must be an object with a
  // kind field.
  EXPECT_EQ(read_step_report(Json::parse(R"("done")")).error(),
            "invalid type: string \"done\", expected internally tagged enum StepReport");
  EXPECT_EQ(read_step_report(Json::parse("{}")).error(), "missing field `kind`");
}

TEST(Watchdog, FailsStartingAtFifteenSecondsAndWaitsWhenFailed) {
  BootState s;
  auto t0 = WatchdogClock::Clock::now();
  WatchdogClock w(t0);
  // The limit is inclusive: 14.5 s changes nothing, 15 s fails the step. The action is
  // keep_polling both times, so the effect shows only in the state.
  EXPECT_EQ(w.poll(s, t0 + milliseconds(14500)), Action::keep_polling);
  EXPECT_EQ(s.snapshot().outcome, BootOutcome::in_progress);
  EXPECT_EQ(w.poll(s, t0 + seconds(15)), Action::keep_polling);
  EXPECT_EQ(s.snapshot().steps[0], (StepState{StepState::Kind::failed, BootFailure::main_window_unresponsive}));
  // A failed start is never handed over automatically, not even after 60 s.
  EXPECT_EQ(w.poll(s, t0 + seconds(120)), Action::keep_polling);
}

TEST(Watchdog, HandsOverThreeSecondsAfterReadyOrAtSixty) {
  BootState ready;
  auto t0 = WatchdogClock::Clock::now();
  WatchdogClock w(t0);
  finish_all(ready);
  // The three seconds count from the poll that first sees ready, here at 1 s. At 3.5 s only 2.5
  // have passed; at 4 s the three are full.
  EXPECT_EQ(w.poll(ready, t0 + seconds(1)), Action::keep_polling);
  EXPECT_EQ(w.poll(ready, t0 + milliseconds(3500)), Action::keep_polling);
  EXPECT_EQ(w.poll(ready, t0 + seconds(4)), Action::hand_over);

  BootState slow;
  // With starting done the 15 s check no longer applies, so only the 60 s limit can end this
  // unfinished boot.
  ASSERT_TRUE(slow.apply_report(BootStep::starting, done()));
  slow.begin_library_steps();
  WatchdogClock w2(t0);
  EXPECT_EQ(w2.poll(slow, t0 + milliseconds(59500)), Action::keep_polling);
  EXPECT_EQ(w2.poll(slow, t0 + seconds(60)), Action::hand_over);

  // Returning hand_over does not change the state. The caller marks it, and the next poll then
  // ends the watchdog.
  slow.mark_handed_over();
  EXPECT_EQ(w2.poll(slow, t0 + seconds(61)), Action::end);
}

TEST(Watchdog, RetryRestartsItsClock) {
  BootState s;
  auto t0 = WatchdogClock::Clock::now();
  WatchdogClock w(t0);
  w.poll(s, t0 + seconds(15));
  ASSERT_EQ(s.snapshot().outcome, BootOutcome::failed);
  s.reset();  // boot_retry at 40 s
  // This poll notices the reset and starts the clock again at 40 s. So 50 s counts as 10, below
  // the 15 s check; 95 s counts as 55, and 100 s as the full 60.
  EXPECT_EQ(w.poll(s, t0 + seconds(40)), Action::keep_polling);
  EXPECT_EQ(s.snapshot().steps[0].kind, StepState::Kind::running);
  // Neither the 15 s check nor the 60 s limit counts from the first start.
  EXPECT_EQ(w.poll(s, t0 + seconds(50)), Action::keep_polling);
  EXPECT_EQ(s.snapshot().steps[0].kind, StepState::Kind::running);
  ASSERT_TRUE(s.apply_report(BootStep::starting, done()));
  s.begin_library_steps();
  EXPECT_EQ(w.poll(s, t0 + seconds(95)), Action::keep_polling);
  EXPECT_EQ(w.poll(s, t0 + seconds(100)), Action::hand_over);
}

TEST(BootHandover, ShowsFocusesMainAndClosesTheSplashLater) {
  BootState s;
  testing::FakeShell shell;
  boot::hand_over(s, shell);
  EXPECT_EQ(s.snapshot().outcome, BootOutcome::handed_over);
  // The splash is closed after hand_over has returned, so this waits for it, for at most 100 times
  // 20 ms, or 2 s.
  for (int i = 0; i < 100 && shell.has_window("splash"); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(shell.actions_copy(), (std::vector<std::string>{"show main", "focus main", "close splash"}));

  shell.windows.erase("main");
  auto retry = boot::reload_main_window(s, shell);
  EXPECT_EQ(retry.error(), "the main window is missing");
  EXPECT_EQ(s.snapshot().outcome, BootOutcome::in_progress);  // reset even so

  testing::FakeShell broken;
  broken.fail_reload = true;
  // The shell's own reason is passed on behind the fixed text.
  EXPECT_EQ(boot::reload_main_window(s, broken).error(), "failed to reload the main window: the web view is gone");
}

}  // namespace
}  // namespace vornelic::app
