// The real program: starts with its splash, hands over to the main window,
// answers commands through the web view and ends cleanly on boot_quit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(ShellE2E, SplashHandsOverToMainAndQuitEndsCleanly) {
  E2EHome dir;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();

  // The session drives the main window, which stays hidden until the hand-over.
  auto href = app.js("return location.href;");
  EXPECT_TRUE(href.is_string() && href.get<std::string>().starts_with("vornelic://app/")) << href;
  EXPECT_EQ(app.js("return typeof window.__VORNELIC__.invoke;"), "function");

  // A round trip through the bridge: page -> dispatcher -> page.
  auto perf = app.invoke("performance_get", nlohmann::json::object());
  ASSERT_TRUE(perf.is_object()) << perf;
  EXPECT_TRUE(perf["ok"].get<bool>()) << perf;
  EXPECT_GE(perf["value"]["logical_cores"].get<int>(), 1);
  auto unknown = app.invoke("no_such_command", nlohmann::json::object());
  EXPECT_EQ(unknown["error"], "Command no_such_command not found");
  auto refused = app.invoke("people_get", nlohmann::json::object());
  EXPECT_EQ(refused["error"], "invalid args `id` for command `people_get`: command people_get missing required key id");

  // Hand-over: by the splash once the boot is ready, else by the watchdog
  // within its 60 s limit. Either way the main window becomes visible.
  bool shown = wait_until(seconds(90), [&] { return app.js("return document.visibilityState;") == "visible"; });
  ASSERT_TRUE(shown) << "the main window was never shown";
  app.shot("shell-main");
  const fs::path shot = kShots / "shell-main.png";
  const std::string png = fs::exists(shot) ? read_text(shot) : "";
  EXPECT_TRUE(png.size() > 8 && png.substr(1, 3) == "PNG") << "no screenshot";
  if (const char* keep = std::getenv("VORNELIC_E2E_SCREENSHOT"); keep && !png.empty())
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

  // boot_quit ends the event loop; the exit wait returns and the process exits 0.
  app.quit();
  const auto status = app.wait_exit(seconds(1));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
}

// The page cannot leave our origin. The program logs each navigation it turns
// away (to the open library's log folder); once that line is there, the
// decision has been made.
TEST(ShellE2E, ThePageCannotLeaveTheProgramsOrigin) {
  E2EHome dir;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  const fs::path root = dir / "lib";
  auto created = app.invoke("library_create", {{"path", root.string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;

  auto logged = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / ".vornelic/logs", ec))
      if (e.is_regular_file()) text += read_text(e.path());
    return text;
  };
  app.js("location.href = 'https://example.com/';");
  EXPECT_TRUE(wait_until(seconds(30), [&] {
    const std::string text = logged();
    const auto at = text.find("navigation to another origin blocked");
    return at != std::string::npos && text.find("https://example.com/", at) != std::string::npos;
  })) << logged();
  auto still = app.js("return location.href;");
  EXPECT_TRUE(still.is_string() && still.get<std::string>().starts_with("vornelic://app/")) << still;
  app.quit();
}

// The page reads library files through the asset and thumbnail schemes, as its
// media elements and frame capture do, and nothing outside the library.
TEST(ShellE2E, PageReadsLibraryFilesThroughTheFileSchemes) {
  E2EHome dir;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();

  const fs::path root = dir / "lib";
  auto created = app.invoke("library_create", {{"path", root.string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;
  write_text(root / "clip one.mp4", "0123456789");
  const fs::path thumb = root / ".vornelic/thumbnails/ab" / (std::string(64, 'a') + ".512.webp");
  fs::create_directories(thumb.parent_path());
  run_capture({"convert", "-size", "6x4", "xc:red", thumb.string()});
  write_text(dir / "outside.jpg", "secret");

  // {status, text, type} of a fetch of convertFileSrc(path, scheme), or {error}.
  auto fetch = [&](const fs::path& path, const std::string& scheme, const std::string& range) {
    return app.js_async(
        "const done = arguments[arguments.length - 1];"
        "const headers = arguments[2] ? {Range: arguments[2]} : {};"
        "fetch(window.__VORNELIC__.convertFileSrc(arguments[0], arguments[1]), {headers})"
        ".then(async r => done({status: r.status, text: await r.text(), type: r.headers.get('Content-Type')}),"
        " e => done({error: String(e)}));",
        {path.string(), scheme, range});
  };
  auto whole = fetch(root / "clip one.mp4", "asset", "");
  EXPECT_EQ(whole["status"], 200) << whole;
  EXPECT_EQ(whole["text"], "0123456789") << whole;
  EXPECT_EQ(whole["type"], "video/mp4") << whole;
  auto part = fetch(root / "clip one.mp4", "asset", "bytes=2-4");
  EXPECT_EQ(part["status"], 206) << part;
  EXPECT_EQ(part["text"], "234") << part;
  // Thumbnails are images (the policy lets the page fetch only the asset scheme).
  auto image = app.js_async(
      "const done = arguments[arguments.length - 1]; const img = new Image();"
      "img.onload = () => done({width: img.naturalWidth}); img.onerror = () => done({error: 'load failed'});"
      "img.src = window.__VORNELIC__.convertFileSrc(arguments[0], 'vornelic-thumb');",
      {thumb.string()});
  EXPECT_EQ(image["width"], 6) << image;
  // Outside the library or in the hidden folder: 403, never the bytes.
  for (const fs::path& path : {dir / "outside.jpg", root / "lib/../../outside.jpg", root / ".vornelic/library.json"}) {
    auto refused = fetch(path, "asset", "");
    EXPECT_EQ(refused["status"], 403) << refused;
    EXPECT_EQ(refused["text"], "") << refused;
  }
  app.quit();
}

// What a hostile page can post: texts nested far past any limit, straight to
// the bridge's handlers, and settings no reader could take back. Each gets an
// error reply and the program keeps answering.
TEST(ShellE2E, HostileCallsFromThePageGetErrorsAndTheProgramStaysUp) {
  E2EHome dir;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();

  // The page's own handlers, called with a raw text; the reply text comes back.
  auto post = [&](const std::string& handler, const std::string& prefix, std::size_t depth) {
    return app.js_async(
        "const done = arguments[arguments.length - 1];"
        "const text = arguments[1] + '['.repeat(arguments[2]) + ']'.repeat(arguments[2]) + '}';"
        "window.webkit.messageHandlers[arguments[0]].postMessage(text)"
        ".then(r => done(JSON.parse(r)), e => done({thrown: String(e)}));",
        {handler, prefix, depth});
  };
  for (const char* command : {"library_status", "no_such_command"}) {
    auto deep = post("vornelic", std::string(R"({"cmd":")") + command + R"(","args":)", 50'000);
    EXPECT_EQ(deep["ok"], false) << deep;
    EXPECT_TRUE(deep["error"].is_string() &&
                deep["error"].get<std::string>().starts_with(
                    "the call is not in the bridge's form: recursion limit exceeded"))
        << deep;
  }
  auto shell = post("vornelicShell", R"({"fn":"dialog.open","options":)", 50'000);
  EXPECT_EQ(shell["ok"], false) << shell;

  const fs::path root = dir / "lib";
  auto created = app.invoke("library_create", {{"path", root.string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;
  auto huge_key = app.invoke("library_settings_set", {{"key", std::string(1 << 20, 'k')}, {"value", 1}});
  EXPECT_EQ(huge_key["error"], "failed to encode an op of the change log: the setting key is longer than 256 bytes");
  auto huge_value = app.invoke("library_settings_set", {{"key", "theme"}, {"value", std::string(10 << 20, 'v')}});
  EXPECT_EQ(huge_value["error"], "failed to encode an op of the change log: the setting value is larger than 65536 bytes");
  auto kept = app.invoke("library_settings_get", {{"key", "theme"}});
  EXPECT_TRUE(kept["ok"].get<bool>() && kept["value"].is_null()) << kept;

  // Still up and answering.
  auto perf = app.invoke("performance_get", nlohmann::json::object());
  EXPECT_TRUE(perf["ok"].get<bool>()) << perf;
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
