// The web view's process dying under the real program: the page comes back on
// the library that stayed open, and a process that dies again at once leaves
// the choice to the user in a native dialog instead of a frozen window.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kDialogTitle = "Vornelic stopped responding";

// The WebKitWebProcess descendants of `root`, found through /proc (the sandbox
// may sit between them and the program).
std::vector<int> web_processes(int root) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    const int pid = std::stoi(pid_text);
    parent[pid] = ppid;
    name[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<int> found;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces" && comm != "WebKitWebProcess") continue;  // comm holds 15 characters
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

// SIGKILLs every web process of the program, as a driver fault would end it.
::testing::AssertionResult kill_web_process(DrivenProgram& app) {
  const auto pid = app.pid();
  if (!pid) return ::testing::AssertionFailure() << "no program pid";
  const auto victims = web_processes(*pid);
  if (victims.empty()) return ::testing::AssertionFailure() << "no WebKitWebProcess under " << *pid;
  for (int v : victims) ::kill(v, SIGKILL);
  // Gone before the test goes on, so that a check cannot meet the old page.
  wait_until(seconds(10), [&] {
    for (int v : victims)
      if (fs::exists("/proc/" + std::to_string(v))) return false;
    return true;
  });
  return ::testing::AssertionSuccess();
}

std::string visible_window(const std::string& name, seconds limit) {
  std::string id;
  wait_until(limit, [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
    std::getline(lines, id);
    return !id.empty();
  });
  return id;
}

std::string library_logs(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (fs::directory_iterator it(root / ".vornelic" / "logs", ec), end; !ec && it != end; it.increment(ec))
    all += read_text(it->path());
  return all;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The driver ends its session with the page's process, so from then on the
// program is watched from outside: its log, its windows, the screen.
TEST(WebProcess, DiedPageReloadsOnTheOpenLibraryAndAQuickSecondDeathAsks) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  E2EHome home;
  ASSERT_FALSE(create_library(home).empty());
  Program app;
  ASSERT_TRUE(main_ready(app));
  ASSERT_TRUE(app.invoke("library_status")["ok"].get<bool>());
  const std::string kBack = "web page loaded again after its process ended";
  auto loaded_again = [&](std::size_t n) {
    return wait_until(seconds(60), [&] { return count(library_logs(home.library()), kBack) >= n; });
  };

  ASSERT_TRUE(kill_web_process(app));
  ASSERT_TRUE(loaded_again(1)) << library_logs(home.library());
  EXPECT_TRUE(visible_window(kDialogTitle, seconds(3)).empty()) << "one crash asked the user";
  // The library stayed open: the page comes back to it, not to the welcome.
  std::this_thread::sleep_for(seconds(3));
  app.screen_shot("web-process-01-reloaded");

  // Dying again right after: reloading would only loop, so the user chooses.
  ASSERT_TRUE(kill_web_process(app));
  const std::string dialog = visible_window(kDialogTitle, seconds(20));
  ASSERT_FALSE(dialog.empty()) << "no dialog after a second crash";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  app.screen_shot("web-process-02-dialog");
  // Reload is the default answer; the count starts again after it.
  xdo({"windowfocus", "--sync", dialog});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo({"key", "--clearmodifiers", "Return"});
  ASSERT_TRUE(loaded_again(2)) << library_logs(home.library());
  std::this_thread::sleep_for(seconds(3));
  app.screen_shot("web-process-03-after-reload");
  ASSERT_TRUE(kill_web_process(app));
  ASSERT_TRUE(loaded_again(3)) << "the first end after the user's reload asked again";
  EXPECT_TRUE(visible_window(kDialogTitle, seconds(3)).empty());

  // Quit ends the program.
  ASSERT_TRUE(kill_web_process(app));
  const std::string again = visible_window(kDialogTitle, seconds(20));
  ASSERT_FALSE(again.empty());
  xdo({"windowfocus", "--sync", again});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdo({"key", "--clearmodifiers", "alt+q"});
  EXPECT_EQ(app.wait_exit(seconds(30)), 0) << library_logs(home.library());
}

}  // namespace
}  // namespace vornelic::testing
