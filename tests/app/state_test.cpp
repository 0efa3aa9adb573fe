/*
 * Covers settings that cannot be saved, the wait for the sync loop at exit, the choice of
 * performance profile, and handing URLs to the system browser. The state tests force failures with
 * an absent or unwritable config path and a loop that never finishes, then check what stays in
 * memory. The browser tests replace PATH, so the program started is one they control or none.
 */
#include "app/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "app/performance.h"
#include "app/system_open.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vornelic::testing::TempDir;

TEST(LibraryState, SettersWithoutAConfigPathKeepTheValueInMemory) {
  // Without a path, saving has to fail. The theme is changed in memory all the same, so the error
  // means "not stored", not "not applied".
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
  // `sub` does not exist and mode 0500 forbids creating it, so the save fails on the file system
  // rather than for want of a path.
  LibraryState state(AppConfig{}, dir / "sub" / "config.json");
  EXPECT_FALSE(state.set_performance_mode(PerformanceMode::light));
  EXPECT_EQ(state.config_snapshot().performance_mode, PerformanceMode::auto_);
  ::chmod(dir.path().c_str(), 0700);
}

// A loop that never ends: it records how long it was asked to wait, and waits not.
class StuckLoop final : public SyncLoopHandle {
 public:
  void notify_stop() override { ++notified; }
  // False reports that the loop has not ended within `d`. Returning it at once takes the caller
  // down its time-out path without any real delay.
  bool wait_for(std::chrono::steady_clock::duration d) override {
    asked.push_back(d);
    return false;
  }
  std::optional<std::string> abnormal_end() override { return std::nullopt; }
  int notified = 0;
  std::vector<std::chrono::steady_clock::duration> asked;
};

TEST(LibraryState, LastFlushWaitIsBounded) {
  vornelic::testing::LogCapture log;
  LibraryState state(AppConfig{}, std::nullopt);
  state.await_last_flush(seconds(5));  // no loop: nothing to wait for
  EXPECT_EQ(log.count("the last flush takes too long"), 0);

  // The test keeps its own shared pointer, so the counters can still be read after the state has
  // let go of the loop.
  auto stuck = std::make_shared<StuckLoop>();
  state.set_sync_loop(stuck);
  state.await_last_flush(milliseconds(100));
  EXPECT_EQ(stuck->notified, 1);
  ASSERT_EQ(stuck->asked.size(), 1u);
  EXPECT_LE(stuck->asked[0], milliseconds(100));  // what is left of the limit
  EXPECT_EQ(log.count("op log: the last flush takes too long, not waiting for it"), 1);
  // The slot was emptied: a second exit wait has no loop to wait for.
  state.await_last_flush(seconds(5));
  EXPECT_EQ(stuck->notified, 1);
  EXPECT_EQ(stuck->asked.size(), 1u);
}

TEST(Performance, AutoProfileNeedsNineCoresAndTwelveGiB) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  struct Case {
    std::uint64_t cores, memory;
    const char* want;
  };
  // Both conditions must hold: 8 cores are too few even with 64 GiB, and 16 cores do not make up
  // for one byte less than 12 GiB. Exactly 9 cores and 12 GiB is enough.
  const Case cases[] = {{8, 64 * kGiB, "light"}, {9, 12 * kGiB, "full"}, {16, 12 * kGiB - 1, "light"}, {1, 0, "light"}};
  for (const auto& c : cases) EXPECT_EQ(performance::auto_profile(c.cores, c.memory), c.want) << c.cores;
}

TEST(SystemOpen, OnlyWebUrlsAreHandedOn) {
  struct Case {
    const char* url;
    bool web;
  };
  // The scheme matches in any case, but nothing is trimmed or repaired: a leading space or a
  // single slash is enough for refusal.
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
  // An empty folder as the whole PATH leaves no opener to be found, and that must come back from
  // the call as an error.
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
  // Written beside the result and renamed, so the file appears complete.
  vornelic::testing::write_text(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() + ".part' && mv '" +
                                            out.string() + ".part' '" + out.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  // The test's folder comes first so that its xdg-open wins over an installed one; the system
  // folders stay because the script needs mv.
  vornelic::testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  // A shell would expand the $(...) and split at the semicolon, so the recorded text would differ
  // from the URL.
  std::string url = "https://example.com/?q=$(touch${IFS}/tmp/x);a";
  ASSERT_TRUE(system::open_web_url(url));
  // A successful call does not mean the opener has finished, so the test waits for the renamed
  // file before reading it.
  ASSERT_TRUE(vornelic::testing::wait_until(seconds(30), [&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(vornelic::testing::read_text(out), url);
}

}  // namespace
}  // namespace vornelic::app
