#pragma once
// A crash test's child: the test binary run again for one test of its own,
// which the parent has killed at a named point of the code under test (the
// child stops itself there through the code's at_stage hook, after writing
// down that it got there) or at a moment the parent picks. The child gets its
// environment at its start (posix_spawn): nothing runs in a forked copy of
// the threaded test process.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelic::testing {

struct CrashChild {
  std::string test;  // as --gtest_filter names it
  // Set for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Where it stops itself: a stage name for its first time, "name#n" for its
  // n-th; empty for none.
  std::string stage{};
  // Killed from outside this long after its start (unless it ended before).
  std::optional<std::chrono::milliseconds> kill_after{};
};

struct ChildEnd {
  bool killed = false;    // by SIGKILL
  int exit_code = -1;     // when it exited
  std::string reached{};  // the stage it got to and stopped at; empty: none
};

// Runs the child to its end; a failure to start it fails the test.
ChildEnd run_crash_child(const CrashChild& child);

// In the child, the at_stage hook: at the stage the parent named (its n-th
// time for "name#n", counted across threads) it writes the stage down for the
// parent and raises SIGKILL. Empty when no stage was named.
std::function<void(std::string_view)> stop_at_named_stage();

}  // namespace vornelic::testing
