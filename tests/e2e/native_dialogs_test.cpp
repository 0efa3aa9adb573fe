// The desktop's own dialogs and file drops as the page meets them: the file
// chooser behind dialog.open / pickFolder, alert / confirm answered by native
// dialogs, and files dragged in from another program. The user's keys and
// pointer are played with xdotool through the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using nlohmann::json;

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
    app_.emplace();
    ASSERT_TRUE(app_->started()) << app_->error();
    ASSERT_TRUE(app_->until("typeof window.__VORNELIC__ === 'object'"));
    // The dialogs belong to the main window; bring it up first.
    ASSERT_TRUE(app_->until("document.visibilityState === 'visible'", seconds(90)));
  }
  void TearDown() override { app_.reset(); }

  // Calls the shell function while `answer` plays the user at the dialog titled `title`.
  json call_with_user(const std::string& fn, const json& arg, const std::string& title,
                      const std::vector<std::string>& answer) {
    auto pending = std::async(std::launch::async, [&] { return app_->js_async(kCall, {fn, arg}); });
    std::string window = wait_for_window(title);
    EXPECT_FALSE(window.empty()) << "no dialog titled " << title;
    if (!window.empty()) keys(window, answer);
    return pending.get();
  }

  E2EHome dir_;
  std::optional<Program> app_;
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
  auto refused = app_->js_async(kCall, {"open", {{"filters", {{{"name", "x"}, {"extensions", {"../*"}}}}}}});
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
    app_->js(std::string("window.__answer = undefined; setTimeout(() => { ") + c.script + " }, 0); return true;");
    std::string dialog = wait_for_window("^Vornelic$", before);
    ASSERT_FALSE(dialog.empty()) << "no native dialog for " << c.script;
    keys(dialog, {c.key});
    bool answered = wait_until(seconds(10), [&] { return app_->js("return window.__answer === undefined ? null : window.__answer;") == c.answer; });
    EXPECT_TRUE(answered) << c.script << " with " << c.key;
  }
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry(const std::string& window) {
  Geometry g;
  std::istringstream lines(xdo({"getwindowgeometry", "--shell", window}).out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int v = std::atoi(line.c_str() + eq + 1);
    std::string key = line.substr(0, eq);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

// Presses at `from`, moves in steps to each point of `path`, releases at the last.
void drag(std::pair<int, int> from, const std::vector<std::pair<int, int>>& path) {
  auto at = [](std::pair<int, int> p) { return std::vector<std::string>{"mousemove", std::to_string(p.first), std::to_string(p.second)}; };
  xdo(at(from));
  xdo({"mousedown", "1"});
  std::pair<int, int> cur = from;
  for (auto target : path) {
    for (int i = 1; i <= 10; ++i) {
      xdo(at({cur.first + (target.first - cur.first) * i / 10, cur.second + (target.second - cur.second) * i / 10}));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    cur = target;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  xdo({"mouseup", "1"});
}

TEST_F(NativeDialogs, FilesDroppedFromAnotherProgramReachThePage) {
  fs::create_directories(dir_ / "drop");
  std::string file = (dir_ / "drop" / "summer day.jpg").string();
  write_text(file, "x");
  std::string main_window = wait_for_window("^Vornelic$");
  ASSERT_FALSE(main_window.empty());
  Geometry main = geometry(main_window);

  pid_t source = ::fork();
  if (source == 0) {
    ::execl(VORNELIC_DRAG_SOURCE, VORNELIC_DRAG_SOURCE, file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string source_window = wait_for_window("^E2E drag source$");
  ASSERT_FALSE(source_window.empty());
  Geometry src = geometry(source_window);
  std::pair<int, int> grab{src.x + src.width / 2, src.y + src.height / 2};
  std::pair<int, int> inside{main.x + 300, main.y + 200};

  app_->js(
      "window.__drops = [];"
      "for (const e of ['vornelic://drag-enter', 'vornelic://drag-over', 'vornelic://drag-leave', 'vornelic://drag-drop'])"
      "  window.__VORNELIC__.listen(e, (p) => window.__drops.push([e.slice(11), p]));");
  auto events = [&] { return app_->js("return window.__drops;"); };
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e[0].get<std::string>());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };

  // Into the window and back out again: the page hears enter, over, leave.
  drag(grab, {inside, grab});
  EXPECT_TRUE(wait_until(seconds(5), [&] { return kinds() == std::vector<std::string>{"drag-enter", "drag-over", "drag-leave"}; }))
      << events();

  // Dropped inside: enter, over, then the drop with the file's path.
  app_->js("window.__drops = [];");
  // The toolkit slides a refused drag back to its source before a new one can start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  drag(grab, {inside});
  EXPECT_TRUE(wait_until(seconds(5), [&] { return kinds() == std::vector<std::string>{"drag-enter", "drag-over", "drag-drop"}; }))
      << events();
  auto all = events();
  ASSERT_FALSE(all.empty());
  auto drop = all.back()[1];
  EXPECT_EQ(drop["paths"], json::array({file})) << drop;
  EXPECT_NEAR(drop["position"]["x"].get<int>(), 300, 3) << drop;
  EXPECT_NEAR(drop["position"]["y"].get<int>(), 200, 3) << drop;
  // The page itself did not navigate to the dropped file.
  EXPECT_TRUE(app_->js("return location.href;").get<std::string>().starts_with("vornelic://app/"));

  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);
}

}  // namespace
}  // namespace vornelic::testing
