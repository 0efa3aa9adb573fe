// The desktop's own dialogs as the page meets them: the file chooser behind
// dialog.open / pickFolder, and alert / confirm answered by native dialogs.
// A user's keys are sent with xdotool through the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using nlohmann::json;

struct Run {
  int status = -1;
  std::string out;
};

Run xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    ::execvp(c[0], c.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Run run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::set<std::string> visible_windows(const std::string& name) {
  std::set<std::string> ids;
  std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.insert(id);
  return ids;
}

// A visible window titled `name` that is not one of `before`.
std::string wait_for_window(const std::string& name, const std::set<std::string>& before = {}) {
  std::string found;
  wait_until(seconds(20), [&] {
    for (const auto& id : visible_windows(name))
      if (!before.count(id)) found = id;
    return !found.empty();
  });
  return found;
}

void keys(const std::string& window, const std::vector<std::string>& sequence) {
  xdo({"windowfocus", "--sync", window});
  // A dialog takes keys only once it has drawn itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (const auto& k : sequence) {
    xdo({"key", "--clearmodifiers", k});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

const char* kCall =
    "const done = arguments[arguments.length - 1];"
    "const [fn, arg] = [arguments[0], arguments[1]];"
    "const shell = window.__VORNELIC__;"
    "const p = fn === 'pickFolder' ? shell.pickFolder(arg) : shell.dialog.open(arg);"
    "p.then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));";

class NativeDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
    fs::create_directories(dir_ / "cache");
    driver_.reset();
    if (auto d = WebDriver::start()) driver_.emplace(std::move(*d));
    ASSERT_TRUE(driver_) << "WebKitWebDriver did not start";
    ASSERT_TRUE(driver_->new_session(VORNELIC_APP_BINARY, {"--automation"})) << driver_->error();
    ASSERT_TRUE(wait_until(seconds(30), [&] { return driver_->execute("return typeof window.__VORNELIC__;") == "object"; }));
    // The dialogs belong to the main window; bring it up first.
    ASSERT_TRUE(wait_until(seconds(90), [&] { return driver_->execute("return document.visibilityState;") == "visible"; }));
  }
  void TearDown() override {
    if (driver_) driver_->delete_session();
  }

  // Calls the shell function while `answer` plays the user at the dialog titled `title`.
  json call_with_user(const std::string& fn, const json& arg, const std::string& title,
                      const std::vector<std::string>& answer) {
    auto pending = std::async(std::launch::async, [&] { return driver_->execute_async(kCall, {fn, arg}); });
    std::string window = wait_for_window(title);
    EXPECT_FALSE(window.empty()) << "no dialog titled " << title;
    if (!window.empty()) keys(window, answer);
    return pending.get();
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
  std::optional<WebDriver> driver_;
};

TEST_F(NativeDialogs, FileChooserAnswersThePage) {
  fs::create_directories(dir_ / "pick" / "Holiday 2026");
  write_text(dir_ / "pick" / "beach.jpg", "not really a picture");
  std::string file = (dir_ / "pick" / "beach.jpg").string();
  std::string folder = (dir_ / "pick" / "Holiday 2026").string();

  auto opened = call_with_user("open",
                               {{"title", "E2E open"}, {"defaultPath", file},
                                {"filters", {{{"name", "Pictures"}, {"extensions", {"jpg"}}}}}},
                               "E2E open", {"alt+o"});
  EXPECT_EQ(opened, json({{"ok", true}, {"value", file}}));

  auto cancelled = call_with_user("pickFolder", "E2E folder", "E2E folder", {"Escape"});
  EXPECT_EQ(cancelled, json({{"ok", true}, {"value", nullptr}}));

  auto picked = call_with_user("open", {{"title", "E2E start"}, {"directory", true}, {"defaultPath", folder}}, "E2E start", {"alt+o"});
  EXPECT_EQ(picked, json({{"ok", true}, {"value", folder}}));

  // Bad options are refused before any dialog shows.
  auto refused = driver_->execute_async(kCall, {"open", {{"filters", {{{"name", "x"}, {"extensions", {"../*"}}}}}}});
  EXPECT_EQ(refused, json({{"ok", false}, {"error", "dialog filter `x` has an extension that is not a plain name"}}));
}

TEST_F(NativeDialogs, AlertAndConfirmAreNative) {
  struct Case {
    const char* script;
    const char* key;
    json answer;
  } cases[] = {
      {"window.__answer = confirm('E2E question');", "Return", true},
      {"window.__answer = confirm('E2E question');", "Escape", false},
      {"alert('E2E note'); window.__answer = 'closed';", "Return", "closed"},
  };
  for (const auto& c : cases) {
    auto before = visible_windows("^Vornelic$");
    driver_->execute(std::string("window.__answer = undefined; setTimeout(() => { ") + c.script + " }, 0); return true;");
    std::string dialog = wait_for_window("^Vornelic$", before);
    ASSERT_FALSE(dialog.empty()) << "no native dialog for " << c.script;
    keys(dialog, {c.key});
    bool answered = wait_until(seconds(10), [&] { return driver_->execute("return window.__answer === undefined ? null : window.__answer;") == c.answer; });
    EXPECT_TRUE(answered) << c.script << " with " << c.key;
  }
}

}  // namespace
}  // namespace vornelic::testing
