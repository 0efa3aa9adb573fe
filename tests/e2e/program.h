#pragma once
// What every end-to-end test starts from: a home of its own, the library,
// the real program driven through WebKitWebDriver (under the Xvfb display
// tests/e2e/CMakeLists.txt gives each test), and the screenshots folder. Each
// test file holds only its fixtures and steps; main.cpp is the shared main.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/driven_program.h"
#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

// Screenshots of each step stay in the build folder for people to look at.
inline const std::filesystem::path kShots = std::filesystem::path(VORNELIC_BUILD_DIR) / "e2e-screenshots";

// One test's world: HOME and the XDG data, config and cache folders of its
// own, an update server that never answers (the check fails quietly, as
// offline), the desktop's settings in memory, a folder for fixtures, and the
// library's place. A second one made while the first lives is another
// computer: its own home and device for the programs started meanwhile.
struct E2EHome {
  ProgramHome dir;
  ScopedEnv updates{"VORNELIC_UPDATES_URL", "http://127.0.0.1:9"};
  ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
  // Fixtures made before the program sees them, apart from the home.
  TempDir work;

  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir / p; }
  const std::filesystem::path& path() const { return dir.path(); }
  std::filesystem::path library() const { return dir / "Lib"; }
  std::filesystem::path data() const { return dir / "data"; }
};

// A base of its own so that the folder exists before the program starts.
struct RunFolder {
  TempDir run;
};

// The program with its wrapper's files in a folder of its own; `prefix` goes
// before it on the command line (e.g. a privilege change).
class Program : private RunFolder, public DrivenProgram {
 public:
  explicit Program(std::vector<std::string> prefix = {})
      : DrivenProgram({VORNELIC_APP_BINARY, run.path(), kShots, std::move(prefix)}) {}
};

// Creates the library at `root` in a start of its own and gives the catalog
// file it made under the data folder `data` (empty, the failure added, when
// there is none).
inline std::filesystem::path create_library(const std::filesystem::path& root, const std::filesystem::path& data) {
  {
    Program app;
    if (!app.started()) {
      ADD_FAILURE() << app.error();
      return {};
    }
    auto created = app.invoke("library_create", {{"path", root.string()}});
    if (!created["ok"].get<bool>()) {
      ADD_FAILURE() << created;
      return {};
    }
    app.quit();
  }
  return find_catalog(data);
}

// create_library at the home's library.
inline std::filesystem::path create_library(const E2EHome& home) {
  return create_library(home.library(), home.data());
}

// The main window of a start on a library, with the crash-report question an
// earlier start's quit may leave out of the way.
inline ::testing::AssertionResult main_ready(DrivenProgram& app,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (!app.started()) return ::testing::AssertionFailure() << app.error();
  if (!app.present("[data-testid=main-ready]", limit))
    return ::testing::AssertionFailure() << app.js("return document.body.innerText;");
  if (app.present("[data-testid=crash-prompt]", std::chrono::seconds(10)))
    app.click("[data-testid=crash-prompt] button[aria-label]");
  return ::testing::AssertionSuccess();
}

// The program's own import of `files` through the page's bridge, its events
// dropped: {ok, value} or {ok: false, error}.
inline nlohmann::json import_files(DrivenProgram& app, const std::vector<std::filesystem::path>& files) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& f : files) paths.push_back(f.string());
  return app.js(
      "const b = window.__VORNELIC__; const ch = b.channel(() => {});"
      "return b.invoke('import_paths', {paths: " + paths.dump() + ", importerOffsetMinutes: 0, onEvent: ch})"
      ".then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));");
}

// A screenshot once every image in the page has decoded and the page has painted.
inline void decoded_shot(DrivenProgram& app, const std::string& name) {
  app.js("return Promise.all([...document.images].map(i => i.decode().catch(() => null))).then(() => "
         "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));");
  app.shot(name);
}

// The page's language chosen in the settings.
inline void choose_language(DrivenProgram& app, const std::string& locale) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=language]"));
  app.choose("[data-testid=language]", locale);
  ASSERT_TRUE(app.until("document.documentElement.lang === '" + locale + "'"));
}

// A click with modifier keys (e.g. "shiftKey: true") on the first match of
// `selector`, as the grid reads them.
inline void click_with(DrivenProgram& app, const std::string& selector, const std::string& mods) {
  app.js("document.querySelector(" + nlohmann::json(selector).dump() +
         ").dispatchEvent(new MouseEvent('click', {bubbles: true, " + mods + "})); return true;");
}

// A key pressed on the focused element, with Ctrl when `ctrl`.
inline void press_key(DrivenProgram& app, const std::string& k, bool ctrl = false) {
  app.js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: " + nlohmann::json(k).dump() +
         ", ctrlKey: " + (ctrl ? "true" : "false") + ", bubbles: true})); return true;");
}

// xdotool with `args`: the user's keys and pointer played through the X server.
inline ProgramRun xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// The main of an end-to-end test program: it skips (77) without an X display or
// WebKitWebDriver, except in CI, where install-deps puts both there.
inline int run_end_to_end(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* ci = std::getenv("CI");
  const char* display = std::getenv("DISPLAY");
  const bool have_driver = driver_available();
  if (!display || !*display || !have_driver) {
    std::fprintf(stderr, "e2e: %s\n", !have_driver ? "WebKitWebDriver is not installed" : "no X display (run under xvfb-run)");
    return ci && std::string_view(ci) == "true" ? 1 : 77;
  }
  return RUN_ALL_TESTS();
}

}  // namespace vornelic::testing
