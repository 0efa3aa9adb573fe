/*
 * Crashes forked child processes on purpose and checks, from the parent, what the hook left on
 * disk. The parent learns of a crash only through the child's wait status and the files under a
 * temporary folder. A crash is appended to the panic log whether or not consent was given; with
 * consent a JSON report also goes into the pending folder, which is kept to a fixed number. The
 * last test calls the report builder directly, without a child.
 */
#include "core/observability/panic_hook.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/util/panic.h"
#include "tests/support/temp_dir.h"

namespace vornelic::observability::panic_hook {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::read_text;
using vornelic::testing::TempDir;
using vornelic::testing::write_text;

// Runs body in a child process with the hook installed; returns its wait status.
int in_child(const HookConfig& config, bool consent, void (*body)()) {
  // The child gets config and body through its copy of the parent's memory. Since body is a plain
  // function pointer, the lambdas passed in cannot capture anything.
  pid_t pid = fork();
  if (pid == 0) {
    install(config);
    // Consent has to be set before body runs, because body normally ends the process.
    crash_reporting_enabled().store(consent);
    body();
    // Reached only if body returns. Without it the child would go back into the test and run the
    // rest a second time; _exit also skips the exit handlers and buffers copied from the parent.
    _exit(0);
  }
  int status = 0;
  // Waits for the child's end, so its files are complete when the caller reads them.
  waitpid(pid, &status, 0);
  return status;
}

HookConfig config_in(const TempDir& dir) {
  return HookConfig{dir / "logs" / "panic.log", dir / "crash", "2026.12.0"};
}

TEST(PanicHook, ChildThatPanicsAppendsOneEntryPerPanic) {
  TempDir dir;
  auto config = config_in(dir);
  int status = in_child(config, false, [] {
    std::thread([] {
      // Linux limits a thread name to 15 characters and refuses a longer one; this one has 13.
      pthread_setname_np(pthread_self(), "vornelic-bg-3");
      VORNELIC_PANIC("the row count went negative: -1");
    }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  // A second process writes to the same log. The check that the text still starts with a header,
  // and the search for both messages, show that it appends.
  in_child(config, false, [] { VORNELIC_PANIC("second"); });
  std::string log = read_text(config.panic_log);
  auto first_line_end = log.find('\n');
  EXPECT_TRUE(log.starts_with("==== panic at unix ")) << log;
  EXPECT_TRUE(log.substr(0, first_line_end).ends_with(" ===="));
  EXPECT_NE(log.find("\nthread 'vornelic-bg-3' panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("panic_hook_test.cpp:"), std::string::npos);
  EXPECT_NE(log.find(":\nthe row count went negative: -1\nbacktrace:\n"), std::string::npos);
  // The thread that calls fork is the child's main thread, and this panic is raised directly on
  // it.
  EXPECT_NE(log.find("\nthread 'main' panicked at "), std::string::npos);
  EXPECT_NE(log.find("\nsecond\n"), std::string::npos);
  // Without consent nothing else is written.
  EXPECT_FALSE(fs::exists(config.crash_dir / "pending"));
}

TEST(PanicHook, UnnamedThreadsUncaughtExceptionsAndSignals) {
  TempDir dir;
  auto config = config_in(dir);
  // A new Linux thread starts with its creator's name, yet the entry has to say 'unnamed'.
  in_child(config, false, [] { std::thread([] { VORNELIC_PANIC("x"); }).join(); });
  // An int carries no message, so the log falls back to a fixed text.
  in_child(config, false, [] { std::thread([] { throw 42; }).join(); });
  in_child(config, false, [] { std::raise(SIGSEGV); });
  std::string log = read_text(config.panic_log);
  EXPECT_NE(log.find("thread 'unnamed' panicked"), std::string::npos) << log;
  EXPECT_NE(log.find("\nnon-string panic payload\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fatal signal 11"), std::string::npos) << log;
}

TEST(PanicHook, ConsentKeepsAtMostTwentyReports) {
  TempDir dir;
  auto config = config_in(dir);
  fs::create_directories(config.crash_dir / "pending");
  for (int i = 0; i < 25; ++i) write_text(config.crash_dir / "pending" / fmt::format("00000000{:02}-1-0.json", i), "{}");
  write_text(config.crash_dir / "pending" / "keep.txt", "");
  in_child(config, true, [] { VORNELIC_PANIC("with consent"); });
  auto reports = pending_reports(config.crash_dir / "pending");
  ASSERT_EQ(reports.size(), 20u);
  // 25 old reports and the new one make 26, so the six lowest names, 00 to 05, go and 06 is now
  // first. The text file is neither counted nor removed.
  EXPECT_EQ(reports.front().filename(), "0000000006-1-0.json");
  // The ordered variant keeps the keys as written; the plain json type would sort them and hide a
  // change of order.
  auto report = nlohmann::ordered_json::parse(read_text(reports.back()));
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "platform", "arch", "occurred_at", "report"}));
  EXPECT_EQ(report["app_version"], "2026.12.0");
  EXPECT_NE(report["report"].get<std::string>().find("with consent"), std::string::npos);
  EXPECT_TRUE(fs::exists(config.crash_dir / "pending" / "keep.txt"));
}

TEST(PanicHook, ReportTextIsCutOnACharacterBoundary) {
  std::string entry;
  while (entry.size() < 70000) entry += "日本";
  std::string json = crash_report_json("2026.12.0", 5, entry);
  EXPECT_EQ(json.find(' '), std::string::npos);
  auto text = nlohmann::json::parse(json)["report"].get<std::string>();
  EXPECT_LE(text.size(), kMaxReportText);
  // Each character is three bytes, so stepping back to a boundary costs at most two. A length
  // divisible by three shows that none was split.
  EXPECT_GT(text.size(), kMaxReportText - 4);
  EXPECT_EQ(text.size() % 3, 0u);
  EXPECT_EQ(cut_utf8("abc", 10), "abc");
}

}  // namespace
}  // namespace vornelic::observability::panic_hook
