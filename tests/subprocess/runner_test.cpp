/*
 * Runs small shell scripts in place of ffmpeg through the real run() and checks what comes back,
 * then checks which program locate() picks. make_script writes each fake child into a temporary
 * folder. The table test feeds RunCase rows to a single body that compares either a cancellation
 * error or the decoded wait status and both outputs. Separate tests cover floods of output,
 * programs that cannot be started, and the search through the override variable and PATH. The
 * scripts need a POSIX sh and tools such as head, tr and sleep.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/subprocess/ffmpeg.h"
#include "tests/support/temp_dir.h"

namespace vornelic::ffmpeg {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The mode is set explicitly so the umask has no say in it. With 0644 the file exists but has no
// execute bit at all, so executing it is refused even for root, which the failure and search tests
// rely on.
fs::path make_script(const TempDir& dir, const std::string& name, const std::string& body, bool executable = true) {
  fs::path path = dir / name;
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

// Fake ffmpeg children, each run through the real runner.
struct RunCase {
  const char* label;
  std::string script;
  std::chrono::milliseconds timeout;
  // cancel_before raises the flag before run() is called, and cancel_later raises it from a second
  // thread about 300 ms after that thread starts.
  bool cancel_before = false;
  bool cancel_later = false;
  // Expectations.
  bool cancelled = false;
  int exit_code = -1;  // -1: killed by SIGKILL
  // Both outputs are compared only for rows with cancelled left false; a cancelled run yields an
  // error and no bytes to look at.
  std::string stdout_bytes{};
  std::string stderr_bytes{};
};

class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, EndsAsExpected) {
  const RunCase& c = GetParam();
  TempDir dir;
  fs::path program = make_script(dir, "ffmpeg", c.script);
  RunOptions options{compute::make_cancel_flag(), c.timeout};
  if (c.cancel_before) options.cancel->store(true);
  // Declared outside the if because a jthread joins in its destructor. Inside the block it would
  // be joined before run() was reached, and the flag would already be up when the child started.
  // Here the join happens when the test body returns.
  std::jthread canceller;
  if (c.cancel_later) {
    canceller = std::jthread([flag = options.cancel] {
      std::this_thread::sleep_for(300ms);
      flag->store(true);
    });
  }
  // The second argument is the media path used for messages, while the child's own arguments are
  // in the Command. The row arguments_arrive_whole prints each argument followed by a bar, so a
  // split or missing one changes the text.
  auto result = run(Command{program, {"-nostdin", "-i", "file:/x.mp4"}}, "/x.mp4", options);
  if (c.cancelled) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().display(), "cancelled");
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The status is the raw wait status, so it has to be decoded before comparing. A script ending
  // in exit 3 has WEXITSTATUS 3 but a raw value of 768 on Linux, and only a normal exit with code
  // 0 gives a raw 0.
  if (c.exit_code < 0) {
    ASSERT_TRUE(WIFSIGNALED(result->status));
    EXPECT_EQ(WTERMSIG(result->status), SIGKILL);
  } else {
    ASSERT_TRUE(WIFEXITED(result->status));
    EXPECT_EQ(WEXITSTATUS(result->status), c.exit_code);
    EXPECT_EQ(result->status == 0, c.exit_code == 0);
  }
  EXPECT_EQ(result->stdout_bytes, c.stdout_bytes);
  EXPECT_EQ(result->stderr_bytes, c.stderr_bytes);
}

// After the timeout, the columns are cancel_before, cancel_later, cancelled, exit_code, stdout and
// stderr. Long-running rows use exec so that sleep takes over the shell's process id: a kill of
// the direct child then ends the sleep itself, and no grandchild is left holding the pipes open.
// The 300 ms deadlines are far below the 30 s sleep, so such a row can end in time only by being
// killed.
INSTANTIATE_TEST_SUITE_P(
    Children, RunTable,
    ::testing::Values(
        RunCase{"exits_at_once", "printf out; printf err >&2", 30s, false, false, false, 0, "out", "err"},
        RunCase{"arguments_arrive_whole", "printf '%s|' \"$@\"; exit 3", 30s, false, false, false, 3,
                "-nostdin|-i|file:/x.mp4|", ""},
        RunCase{"reads_null_input", "cat; printf done", 30s, false, false, false, 0, "done", ""},
        RunCase{"outlives_deadline", "printf partial; exec sleep 30", 300ms, false, false, false, -1, "partial", ""},
        // Both outputs closed, then running on: only the process descriptor shows it is alive.
        RunCase{"closed_pipes_past_deadline", "exec >&- 2>&-; exec sleep 30", 300ms, false, false, false, -1, "", ""},
        RunCase{"closed_pipes_cancelled", "exec >&- 2>&-; exec sleep 30", 30s, false, true, true},
        RunCase{"cancelled_before_start", "exec sleep 30", 30s, true, false, true},
        RunCase{"cancelled_while_running", "printf x; exec sleep 30", 30s, false, true, true},
        // A raised flag wins over a deadline that has also passed.
        RunCase{"cancelled_and_overdue", "exec sleep 30", 0ms, true, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Standard output is filled by a background job while the foreground floods standard error, so
// both pipes are full at once. A runner that read one pipe to its end before touching the other
// would hang here, because the shell keeps both open until it exits. The wait makes sure the 8 MiB
// are written before the last line is printed.
TEST(Run, LargeOutputIsKeptWholeAndMessagesAreBounded) {
  TempDir dir;
  // 8 MiB on standard output, a flood of 64 MiB on standard error between a
  // first and a last line.
  fs::path program = make_script(dir, "ffmpeg",
                                 "echo first-line >&2\n"
                                 "head -c 8388608 /dev/zero | tr '\\0' o &\n"
                                 "head -c 67108864 /dev/zero | tr '\\0' e >&2\n"
                                 "wait\n"
                                 "echo last-line >&2");
  auto result = run(Command{program, {}}, "/x.mp4", RunOptions{nullptr, 60s});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->stdout_bytes, std::string(8388608, 'o'));
  const std::string& err = result->stderr_bytes;
  // Room for a kept head, a kept tail and up to 64 bytes of notice between them. The checks below
  // need the first and last lines to survive together with that notice.
  EXPECT_LE(err.size(), 2 * kStderrKeepBytes + 64);
  EXPECT_TRUE(err.starts_with("first-line\neeee"));
  EXPECT_TRUE(err.ends_with("eeeelast-line\n"));
  EXPECT_NE(err.find("bytes of messages left out]"), std::string::npos);
}

// A program that cannot be executed must come back as an error that is not a cancellation, instead
// of as a result with some exit status.
TEST(Run, ProgramThatCannotStartIsAFailure) {
  TempDir dir;
  struct Case {
    const char* label;
    fs::path program;
    std::string error_end;
  };
  const Case cases[] = {
      {"not_executable", make_script(dir, "plain", "exit 0", false), "Permission denied"},
      {"missing", dir / "absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The byte 0xFF can never occur in UTF-8. The message is expected to show it as U+FFFD, which
    // is EF BF BD in UTF-8, so the text stays valid.
    auto result = run(Command{c.program, {}}, "/videos/clip\xff.mp4", RunOptions{nullptr, 30s});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().is_cancelled());
    EXPECT_EQ(result.error().display(), "spawning ffmpeg for /videos/clip\xEF\xBF\xBD.mp4 failed: " + c.error_end);
  }
}

TEST(Locate, FollowsOverrideThenAbsolutePathEntries) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "cwd");
  // A directory usually has its execute bits set, so a check of permissions alone would accept
  // this one as a program.
  fs::create_directories(dir / "dir_named" / "ffmpeg");
  fs::path plain = make_script(dir, "a/ffmpeg", "exit 0", false);  // not executable
  fs::path good = make_script(dir, "b/ffmpeg", "exit 0");
  // Executable on purpose: if an empty or relative PATH entry were followed, this file would be
  // found ahead of b/ffmpeg and the comparison would fail.
  make_script(dir, "cwd/ffmpeg", "exit 0");
  make_script(dir, "override", "exit 0", false);

  // The working folder belongs to the whole process, so the old one is kept to be put back after
  // the cases.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "cwd");
  struct Case {
    const char* label;
    std::optional<std::string> override_path;  // none: unset
    std::string path;
    fs::path expected;
  };
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), d = (dir / "dir_named").string();
  const Case cases[] = {
      // Chosen as given even without execute permission; running it fails later.
      {"override_file", (dir / "override").string(), b, dir / "override"},
      {"override_directory_ignored", (dir / "a").string(), b, good},
      {"override_missing_ignored", (dir / "nothing").string(), b, good},
      {"non_executable_skipped", std::nullopt, a + ":" + b, good},
      {"directory_named_ffmpeg_skipped", std::nullopt, d + ":" + b, good},
      // An empty or relative entry would run ./ffmpeg of the working folder.
      {"empty_entry_skipped", std::nullopt, ":" + b, good},
      {"trailing_empty_entry_skipped", std::nullopt, a + ":", "/usr/bin/ffmpeg"},
      {"relative_entry_skipped", std::nullopt, ".:cwd:" + b, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both variables are set anew for each case, and their guards end with the loop pass. A null
    // value leaves the override unset.
    ScopedEnv over("VORNELIC_FFMPEG_PATH", c.override_path ? c.override_path->c_str() : nullptr);
    ScopedEnv path("PATH", c.path.c_str());
    auto found = locate();
    // Only trailing_empty_entry_skipped expects this path: folder a holds no executable and the
    // empty entry is passed over, so the fixed system location remains. On a machine without that
    // file the right answer is no result.
    if (c.expected == "/usr/bin/ffmpeg" && !fs::exists("/usr/bin/ffmpeg")) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.expected);
    }
  }
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace vornelic::ffmpeg
