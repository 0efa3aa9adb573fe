/*
 * Follows a log event from the text of its line to the file it lands in. A Filter decides by level
 * and target, and a Destination queues what is submitted and appends it to a file named for the
 * UTC day. The writer tests pass in their own clock and call flush before they read a file, since
 * a submitted line may still be waiting in the queue. The last test goes through the process-wide
 * install, so it resets that shared state before and after.
 */
#include "core/observability/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "tests/support/temp_dir.h"

namespace vornelic::logging {
namespace {

using namespace std::chrono;
using testing::TempDir;

// The implicit conversion compiles only where the system clock ticks at least as finely as a
// microsecond, so no digit of the given time can be lost.
system_clock::time_point at(int64_t unix_us) { return system_clock::time_point(microseconds(unix_us)); }

TEST(LogLine, Format) {
  // 2026-12-19T23:59:59.123456Z
  auto t = at(1797724799123456);
  // The level is right-aligned in five characters, so INFO follows two spaces and ERROR one.
  // Fields come after the message as key=value, in the order given.
  EXPECT_EQ(log::format_line(t, log::Level::info, "vornelic_app_lib::state", "library installed",
                             {{"root", "/p"}, {"n", "3"}}),
            "2026-12-19T23:59:59.123456Z  INFO vornelic_app_lib::state: library installed root=/p n=3");
  // A time of zero still prints all six fraction digits, and a line without fields ends right
  // after the message.
  EXPECT_EQ(log::format_line(at(0), log::Level::error, "t", "m"), "1970-01-01T00:00:00.000000Z ERROR t: m");
  EXPECT_EQ(log::format_line(at(0), log::Level::warn, "t", "m"), "1970-01-01T00:00:00.000000Z  WARN t: m");
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* filter;
    log::Level level;
    const char* target;
    bool allowed;
  };
  // A target directive covers whole path segments: vornelic_core::oplog reaches ::sync_loop below
  // it but not oplogx. The bare level applies to targets without a directive of their own; in the
  // last case there is no bare level, so even info is refused.
  const Case cases[] = {
      {"info", log::Level::info, "vornelic_core::x", true},
      {"info", log::Level::debug, "vornelic_core::x", false},
      {"warn,vornelic_core::oplog=debug", log::Level::debug, "vornelic_core::oplog::sync_loop", true},
      {"warn,vornelic_core::oplog=debug", log::Level::debug, "vornelic_core::oplogx", false},
      {"warn,vornelic_core::oplog=debug", log::Level::info, "vornelic_app_lib", false},
      {"warn,vornelic_core::oplog=debug", log::Level::warn, "vornelic_app_lib", true},
      {"vornelic_core=trace", log::Level::info, "vornelic_app_lib", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.filter << " " << c.target;
  }
  EXPECT_FALSE(Filter::parse("loud"));
  EXPECT_FALSE(Filter::parse("x=noisy"));
  // Unlike parse, from_env has no failure to return: text that does not parse gives a filter that
  // passes info and hides debug.
  testing::ScopedEnv env(kFilterVariable, "not a filter!");
  EXPECT_TRUE(Filter::from_env().allows(log::Level::info, "a"));
  EXPECT_FALSE(Filter::from_env().allows(log::Level::debug, "a"));
}

TEST(DailyWriter, RollsOverAtUtcMidnight) {
  TempDir dir;
  // Atomic so that the clock lambda may be called from any thread while the test moves the time.
  std::atomic<int64_t> now_us{1797724799900000};  // 2026-12-19T23:59:59.9Z
  Destination dest(dir / "logs", *Filter::parse("info"), [&] { return at(now_us.load()); });
  ASSERT_TRUE(dest.start());
  dest.submit(log::Level::info, "t", "before midnight", {});
  // The first line must be on disk before the clock moves, or its file could depend on when the
  // writer gets to it. The two times are only 0.2 seconds apart.
  dest.flush();
  now_us = 1797724800100000;  // 2026-12-20T00:00:00.1Z
  dest.submit(log::Level::info, "t", "after midnight", {});
  dest.flush();
  EXPECT_EQ(testing::read_text(dir / "logs/vornelic.2026-12-19.log"),
            "2026-12-19T23:59:59.900000Z  INFO t: before midnight\n");
  EXPECT_EQ(testing::read_text(dir / "logs/vornelic.2026-12-20.log"),
            "2026-12-20T00:00:00.100000Z  INFO t: after midnight\n");
}

TEST(DailyWriter, FullQueueDropsInsteadOfWaiting) {
  TempDir dir;
  Destination dest(dir.path(), *Filter::parse("info"), [] { return at(0); }, /*capacity=*/4);
  // Not started: nothing drains, so only the first four lines are kept.
  for (int i = 0; i < 10; ++i) dest.submit(log::Level::info, "t", std::to_string(i), {});
  // Starting after the loop makes the count exact: a running writer could free places meanwhile
  // and let more than four of the ten lines through.
  ASSERT_TRUE(dest.start());
  dest.flush();
  auto text = testing::read_text(dir / "vornelic.1970-01-01.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// The log folder usually lies in the library, which other computers write: a
// day's file planted as a link never makes the writer append to its target, and
// one planted as a FIFO never stalls it.
TEST(DailyWriter, ADaysFilePlantedAsALinkOrFifoIsNotWrittenThrough) {
  // One day in microseconds, so day 0 is 1970-01-01, day 1 meets the link, day 2 the FIFO, and day
  // 3 is an ordinary file again.
  constexpr int64_t kDayUs = 86'400'000'000;
  TempDir dir;
  testing::write_text(dir / "victim", "keep\n");
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_symlink(dir / "victim", dir / "logs/vornelic.1970-01-02.log");
  // A plain open of a FIFO for writing waits for a reader. None ever comes here, so a writer
  // opening it that way would hang.
  ASSERT_EQ(::mkfifo((dir / "logs/vornelic.1970-01-03.log").c_str(), 0644), 0);
  std::atomic<int64_t> now_us{0};
  Destination dest(dir / "logs", *Filter::parse("info"), [&] { return at(now_us.load()); });
  ASSERT_TRUE(dest.start());
  for (int day = 0; day < 4; ++day) {
    now_us = day * kDayUs;
    dest.submit(log::Level::info, "t", "day " + std::to_string(day + 1), {});
    dest.flush();  // returns: a FIFO does not stall the writer
  }
  EXPECT_EQ(testing::read_text(dir / "victim"), "keep\n");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "logs/vornelic.1970-01-03.log"));
  // Exact contents show that the lines of days 2 and 3 did not slip into a neighbouring day's
  // file, and that the writer carries on after both refusals.
  EXPECT_EQ(testing::read_text(dir / "logs/vornelic.1970-01-01.log"), "1970-01-01T00:00:00.000000Z  INFO t: day 1\n");
  EXPECT_EQ(testing::read_text(dir / "logs/vornelic.1970-01-04.log"), "1970-01-04T00:00:00.000000Z  INFO t: day 4\n");
  // A planted file for today refuses the start, as an unusable folder does.
  Destination refused(dir / "logs", *Filter::parse("info"), [&] { return at(kDayUs); });
  EXPECT_FALSE(refused.start());
}

TEST(LoggingInit, UnusableFolderFails) {
  TempDir dir;
  testing::write_text(dir / "file", "x");
  // The parent of the wanted folder is a regular file, so the system answers "not a directory".
  // The error keeps both the path asked for and that code.
  auto r = init(dir / "file" / "logs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), dir / "file" / "logs");
  EXPECT_EQ(r.error().source().code, std::errc::not_a_directory);
  EXPECT_EQ(r.error().display(), "io error at " + (dir / "file" / "logs").string() + ": " + r.error().source().display());
}

TEST(LoggingInit, FirstInstallWinsAndEventsReachIt) {
  // The first install wins for the whole process, so one left by an earlier test would take the
  // events meant for folder a.
  reset_for_tests();
  TempDir a, b;
  auto first = init(a.path());
  ASSERT_TRUE(first);
  auto second = init(b.path());
  ASSERT_TRUE(second);
  log::info("vornelic_core::test", "hello", {{"k", "v"}});
  log::debug("vornelic_core::test", "hidden");
  (*first)->flush();
  (*second)->flush();
  int files_in_b = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(b.path())) ++files_in_b;
  std::string text;
  // No clock is passed to init, so the day in the file name is not known here. Reading the whole
  // folder also copes with a run that crosses midnight.
  for (auto& e : std::filesystem::directory_iterator(a.path())) text += testing::read_text(e.path());
  EXPECT_NE(text.find(" INFO vornelic_core::test: hello k=v\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  reset_for_tests();
}

}  // namespace
}  // namespace vornelic::logging
