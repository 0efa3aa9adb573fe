// IPC round trip through the real web view (page -> dispatcher -> page) and the
// program's start as a user meets it, under a display (run under xvfb-run when
// there is none). Prints figures; asserts nothing. The last line is the median
// time from launch to the main window on screen.
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

extern char** environ;

using namespace vornelic::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Runs `count` sequential calls of one command inside the page and returns the
// per-call times it measured with performance.now().
nlohmann::json round_trips(WebDriver& driver, const char* command, int count) {
  return driver.execute_async(
      "const [cmd, n, done] = arguments; const times = [];"
      "(async () => { for (let i = 0; i < n; i++) { const t = performance.now();"
      "  try { await window.__VORNELIC__.invoke(cmd, {}); } catch (e) {} times.push(performance.now() - t); }"
      "  times.sort((a, b) => a - b); const sum = times.reduce((a, b) => a + b, 0);"
      "  done({mean: sum / n, p50: times[Math.floor(n * 0.5)], p99: times[Math.floor(n * 0.99)], max: times[n - 1]});"
      "})();",
      {command, count});
}

// Which of the program's two windows are on screen: splash 600 x 400, main
// 1280 x 800 (no window manager under Xvfb, so they are the root's children).
struct OnScreen {
  bool splash = false;
  bool main = false;
};

OnScreen on_screen(Display* display) {
  OnScreen seen;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return seen;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    seen.splash |= attrs.width == 600 && attrs.height == 400;
    seen.main |= attrs.width == 1280 && attrs.height == 800;
  }
  if (children) XFree(children);
  return seen;
}

// Waits until no program holds the data folder (the previous one has ended).
void wait_for_release(const std::filesystem::path& lock) {
  wait_until(std::chrono::seconds(30), [&] {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  });
}

struct Launch {
  double splash_ms = -1;
  double main_ms = -1;
};

// One start of the program on its own, as from a desktop launcher; ended with
// SIGTERM once the main window is up.
Launch launch_once(Display* display) {
  Launch out;
  std::string binary = VORNELIC_APP_BINARY;
  std::vector<char*> argv{binary.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return out;
  while (ms_since(t0) < 60'000) {
    OnScreen seen = on_screen(display);
    if (seen.splash && out.splash_ms < 0) out.splash_ms = ms_since(t0);
    if (seen.main) {
      out.main_ms = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "ipc_bench: needs a display: xvfb-run -a build/bench/ipc_bench\n");
    return 1;
  }
  ProgramHome dir;
  ScopedEnv updates("VORNELIC_UPDATES_URL", "http://127.0.0.1:9");
  // A user's media framework keeps its plug-in registry in their cache; the
  // fresh home would rebuild it on every start. The first run here builds it.
  std::filesystem::path registry = std::filesystem::temp_directory_path() / "vornelic-bench-gst-registry.bin";
  ScopedEnv gst_registry("GST_REGISTRY", std::getenv("GST_REGISTRY") ? std::getenv("GST_REGISTRY") : registry.c_str());

  {
    auto driver = WebDriver::start();
    if (!driver) {
      std::fprintf(stderr, "ipc_bench: WebKitWebDriver is not available\n");
      return 1;
    }
    auto t0 = Clock::now();
    if (!driver->new_session(VORNELIC_APP_BINARY, {"--automation"})) {
      std::fprintf(stderr, "ipc_bench: no session: %s\n", driver->error().c_str());
      return 1;
    }
    wait_until(std::chrono::seconds(30), [&] {
      return driver->execute("return document.readyState === 'complete' && !!window.__VORNELIC__;") == true;
    });
    double page_ready = ms_since(t0);
    std::printf("cold start under the driver: program launch -> main page answering IPC: %.0f ms\n", page_ready);

    constexpr int kCalls = 2000;
    round_trips(*driver, "app_theme_get", 100);  // warm-up
    for (const char* command : {"app_theme_get", "performance_get", "ml_lease_status"}) {
      auto r = round_trips(*driver, command, kCalls);
      if (!r.is_object()) {
        std::fprintf(stderr, "ipc_bench: %s failed: %s\n", command, driver->error().c_str());
        continue;
      }
      std::printf("round trip %-16s (%s): mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms over %d calls\n", command,
                  std::string_view(command) == "ml_lease_status" ? "runtime task" : "main thread",
                  r["mean"].get<double>(), r["p50"].get<double>(), r["p99"].get<double>(), r["max"].get<double>(),
                  kCalls);
    }
    // The launches below open this library at boot, as a user's existing one.
    driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VORNELIC__.invoke('library_create', {path: arguments[0]}).then(() => done(1), () => done(0));",
        {(dir / "Library").string()});
    driver->execute_async("window.__VORNELIC__.invoke('boot_quit', {}); arguments[0](1);");
    driver->delete_session();
  }
  const auto lock = dir / "data/vornelic/instance.lock";
  wait_for_release(lock);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "ipc_bench: cannot open the display\n");
    return 1;
  }
  // A window may go between listing it and asking for its size: not an error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  constexpr int kLaunches = 7;
  launch_once(display);  // warm-up: caches of the first start after the set-up
  wait_for_release(lock);
  std::vector<double> splash, main;
  for (int i = 0; i < kLaunches; ++i) {
    Launch l = launch_once(display);
    wait_for_release(lock);
    std::printf("launch %d: splash on screen %.0f ms, main window on screen %.0f ms\n", i + 1, l.splash_ms, l.main_ms);
    if (l.splash_ms >= 0) splash.push_back(l.splash_ms);
    if (l.main_ms >= 0) main.push_back(l.main_ms);
  }
  XCloseDisplay(display);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average while measuring: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("launch to splash ms: %.0f\n", median(splash));
  std::printf("launch to main window ms: %.0f\n", median(main));
  return 0;
}
