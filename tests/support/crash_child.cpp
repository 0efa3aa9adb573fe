/*
 * Runs the test executable again as a child with two extra environment variables, one naming a
 * stage and one a report file, and tells the caller how that child ended. In the child, the hook
 * built from those variables writes the stage to the file and raises SIGKILL; the file outlives
 * the process, so the parent can read it afterwards. The parent waits for the child before it
 * looks at the file.
 */
#include "tests/support/crash_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStageVar = "VORNELIC_CRASH_STAGE";
constexpr const char* kReachedVar = "VORNELIC_CRASH_REACHED";

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// This process's environment with `set` put over it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string name = name_of(*e);
    bool replaced = false;
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    // An inherited entry is left out when its name is set anew: with the name in the list twice,
    // getenv in the child could find the old value.
    if (!replaced) out.emplace_back(*e);
  }
  for (const auto& [n, v] : set) out.push_back(n + "=" + v);
  return out;
}

}  // namespace

ChildEnd run_crash_child(const CrashChild& child) {
  TempDir dir;
  const fs::path reached = dir / "reached";
  auto set = child.env;
  set.emplace_back(kStageVar, child.stage);
  set.emplace_back(kReachedVar, reached.string());
  std::vector<std::string> env = environment_with(set);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + child.test;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};

  ChildEnd end;
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (int e = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()); e != 0) {
    ADD_FAILURE() << "the child did not start: " << std::strerror(e);
    return end;
  }
  if (child.kill_after) {
    std::this_thread::sleep_for(*child.kill_after);
    ::kill(pid, SIGKILL);  // an ended child stays a zombie until reaped: its pid is not reused meanwhile
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // After a signal exit_code keeps its -1.
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (fs::exists(reached)) end.reached = read_text(reached);
  return end;
}

std::function<void(std::string_view)> stop_at_named_stage() {
  const char* named = std::getenv(kStageVar);
  const char* report = std::getenv(kReachedVar);
  // The caller gets an empty function here and must test it before a call.
  if (!named || !*named) return {};
  std::string stage = named;
  long nth = 1;
  // "copy#3" becomes stage "copy" with nth 3.
  if (const auto hash = stage.find('#'); hash != std::string::npos) {
    nth = std::stol(stage.substr(hash + 1));
    stage.resize(hash);
  }
  // Shared, because std::function may be copied and its copies must count together.
  auto seen = std::make_shared<std::atomic<long>>(0);
  return [stage, nth, seen, whole = std::string(named), report = std::string(report ? report : "")](
             std::string_view reached) {
    // Only a matching stage advances the count: for nth 3, fetch_add gives 0, 1, then 2, and the
    // third match goes on.
    if (reached != stage || seen->fetch_add(1) + 1 != nth) return;
    if (!report.empty()) {
      // Plain open and write, since SIGKILL leaves no chance to flush a buffered stream.
      const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, whole.data(), whole.size());
        ::close(fd);
      }
    }
    ::raise(SIGKILL);
  };
}

}  // namespace vornelic::testing
