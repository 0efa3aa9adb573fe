// IPC round trip through the real web view (page -> dispatcher -> page) and the
// program's cold start, measured through WebKitWebDriver under a display
// (run under xvfb-run when there is none). Prints figures; asserts nothing.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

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

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "ipc_bench: needs a display: xvfb-run -a build/bench/ipc_bench\n");
    return 1;
  }
  ProgramHome dir;
  // A user's media framework keeps its plug-in registry in their cache; the
  // fresh home would rebuild it on every start. The first run here builds it.
  std::filesystem::path registry = std::filesystem::temp_directory_path() / "vornelic-bench-gst-registry.bin";
  ScopedEnv gst_registry("GST_REGISTRY", std::getenv("GST_REGISTRY") ? std::getenv("GST_REGISTRY") : registry.c_str());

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
  // Ask for the hand-over at once: the shell's own share of the start.
  driver->execute_async(
      "const done = arguments[0]; window.__VORNELIC__.invoke('boot_handover', {}).then(() => done(1), () => done(0));");
  wait_until(std::chrono::seconds(30), [&] { return driver->execute("return document.visibilityState;") == "visible"; });
  double shown = ms_since(t0);

  std::printf("cold start: program launch -> main page answering IPC: %.0f ms\n", page_ready);
  std::printf("cold start: program launch -> main window shown (hand-over asked at once): %.0f ms\n", shown);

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
                r["mean"].get<double>(), r["p50"].get<double>(), r["p99"].get<double>(), r["max"].get<double>(), kCalls);
  }
  driver->execute_async("window.__VORNELIC__.invoke('boot_quit', {}); arguments[0](1);");
  return 0;
}
