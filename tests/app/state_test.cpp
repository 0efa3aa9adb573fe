#include "app/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/activity.h"
#include "app/background.h"
#include "app/compute_bridge.h"
#include "app/system_open.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vornelic::testing::TempDir;

TEST(LibraryState, SettersWithoutAConfigPathKeepTheValueInMemory) {
  LibraryState state(AppConfig{}, std::nullopt);
  auto r = state.remember_theme(ThemeMode::dark);
  EXPECT_EQ(r.error(), "no app config path available to persist the app config");
  EXPECT_EQ(state.config_snapshot().theme_mode, ThemeMode::dark);
  // The performance mode alone is rolled back.
  EXPECT_FALSE(state.set_performance_mode(PerformanceMode::full));
  EXPECT_EQ(state.config_snapshot().performance_mode, PerformanceMode::auto_);
}

TEST(LibraryState, UnwritableFolderRollsBackThePerformanceMode) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  LibraryState state(AppConfig{}, dir / "sub" / "config.json");
  EXPECT_FALSE(state.set_performance_mode(PerformanceMode::light));
  EXPECT_EQ(state.config_snapshot().performance_mode, PerformanceMode::auto_);
  ::chmod(dir.path().c_str(), 0700);
}

class StubLoop final : public SyncLoopHandle {
 public:
  explicit StubLoop(bool stops) : stops_(stops) {}
  void notify_stop() override { notified = true; }
  bool wait_for(std::chrono::steady_clock::duration d) override {
    if (stops_) return true;
    std::this_thread::sleep_for(d);
    return false;
  }
  std::optional<std::string> abnormal_end() override { return std::nullopt; }
  bool notified = false;

 private:
  bool stops_;
};

TEST(LibraryState, LastFlushWaitIsBounded) {
  LibraryState state(AppConfig{}, std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  state.await_last_flush(seconds(5));  // no loop: at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));

  auto stuck = std::make_shared<StubLoop>(false);
  state.set_sync_loop(stuck);
  state.await_last_flush(milliseconds(100));
  EXPECT_TRUE(stuck->notified);
  // The slot was emptied: a second exit wait returns at once.
  t0 = std::chrono::steady_clock::now();
  state.await_last_flush(seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));
}

TEST(ActivityTracker, CooldownAfterBusyOnlyInTheFullProfile) {
  auto t0 = SteadyClock::now();
  ActivityTracker full([] { return true; }, seconds(10));
  full.set_busy(false, t0);  // never busy: nothing recorded
  EXPECT_EQ(background::status(full.pause_remaining(t0)).dump(), R"({"paused":false,"resumes_in_ms":null})");
  full.set_busy(true, t0);
  EXPECT_EQ(background::status(full.pause_remaining(t0)).dump(), R"({"paused":true,"resumes_in_ms":null})");
  full.set_busy(false, t0 + seconds(4));
  full.set_busy(false, t0 + seconds(6));  // idle twice: the end stays at 4 s
  EXPECT_EQ(background::status(full.pause_remaining(t0 + seconds(4) + milliseconds(1))).dump(),
            R"({"paused":true,"resumes_in_ms":9999})");
  EXPECT_EQ(background::status(full.pause_remaining(t0 + seconds(7))).dump(), R"({"paused":true,"resumes_in_ms":7000})");
  EXPECT_EQ(background::status(full.pause_remaining(t0 + seconds(14))).dump(), R"({"paused":false,"resumes_in_ms":null})");

  ActivityTracker light([] { return false; }, seconds(10));
  light.set_busy(true, t0);
  EXPECT_EQ(background::status(light.pause_remaining(t0)).dump(), R"({"paused":false,"resumes_in_ms":null})");
}

TEST(Background, CancelledWaiterGivesUpWithinAQuarterSecond) {
  compute_bridge::set_performance_mode(PerformanceMode::full);
  LibraryState state(AppConfig{}, std::nullopt);
  ASSERT_TRUE(state.yield_gate());
  ASSERT_TRUE(state.background_turn().try_lock_raw());
  auto held = state.background_turn().adopt();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto turn = runtime::block_on(background::wait_until_resumed(state, cancel));
  canceller.join();
  EXPECT_FALSE(turn);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(100) + milliseconds(400));
  held.release();
  cancel->store(false);
  auto next = runtime::block_on(background::wait_until_resumed(state, cancel));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->guard);
  compute_bridge::set_performance_mode(PerformanceMode::light);
  EXPECT_FALSE(state.yield_gate());
  EXPECT_FALSE(runtime::block_on(background::wait_until_resumed(state, cancel))->guard);
}

TEST(SystemOpen, OnlyWebUrlsAreHandedOn) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://example.com/x", true}, {"Http://example.com", true},   {"HTTPS://EXAMPLE.COM", true},
      {"mailto:a@example.com", false}, {"file:///etc/passwd", false},  {"javascript://alert(1)", false},
      {"ftp://example.com", false},    {" https://example.com", false}, {"https:/example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system::is_web_url(c.url), c.web) << c.url;
    if (!c.web) {
      EXPECT_EQ(system::open_web_url(c.url).error(), std::string("refusing to open non-web URL: ") + c.url);
    }
  }
}

TEST(SystemOpen, NoHandlerIsAnError) {
  TempDir empty;
  vornelic::testing::ScopedEnv path("PATH", empty.path().c_str());
  auto opened = system::open_web_url("https://example.com");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("failed to open https://example.com in the system browser: ")) << opened.error();
}

TEST(SystemOpen, StartsTheOpenerWithTheUrlAsItsArgument) {
  TempDir dir;
  auto opener = dir / "xdg-open";
  auto out = dir / "argv.txt";
  // A stand-in opener that records its argument: the URL must arrive as one
  // argv entry, never reinterpreted by a shell.
  vornelic::testing::write_text(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  vornelic::testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  std::string url = "https://example.com/?q=$(touch${IFS}/tmp/x);a";
  ASSERT_TRUE(system::open_web_url(url));
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(vornelic::testing::read_text(out), url);
}

}  // namespace
}  // namespace vornelic::app
