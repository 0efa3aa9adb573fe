// Importing in the real program: a file through the desktop's file dialog, a
// folder of mixed media dropped from another program, an import cancelled
// half-way from its own panel, and the library counting what arrived.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

ProgramRun xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

std::string find_window(const std::string& name) {
  std::string found;
  wait_until(seconds(20), [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
    std::getline(lines, found);
    return !found.empty();
  });
  return found;
}

std::pair<int, int> window_origin(const std::string& window) {
  int x = 0, y = 0;
  std::istringstream lines(xdo({"getwindowgeometry", "--shell", window}).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
    if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
  }
  return {x, y};
}

void drag(std::pair<int, int> from, std::pair<int, int> to) {
  auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)}; };
  xdo(at(from.first, from.second));
  xdo({"mousedown", "1"});
  for (int i = 1; i <= 12; ++i) {
    xdo(at(from.first + (to.first - from.first) * i / 12, from.second + (to.second - from.second) * i / 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  xdo({"mouseup", "1"});
}

// Drags `path` from a stand-in file manager onto the main window.
void drop_onto_main(const fs::path& path) {
  pid_t source = ::fork();
  if (source == 0) {
    ::execl(VORNELIC_DRAG_SOURCE, VORNELIC_DRAG_SOURCE, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string source_window = find_window("^E2E drag source$");
  const std::string main_window = find_window("^Vornelic$");
  if (!source_window.empty() && !main_window.empty()) {
    auto [sx, sy] = window_origin(source_window);
    auto [mx, my] = window_origin(main_window);
    drag({sx + 60, sy + 60}, {mx + 500, my + 300});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);
}

// Drops `path` until a new import panel shows: under load the window system
// now and then loses a synthetic drag.
bool drop_until_a_run_starts(Program& app, const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    drop_onto_main(path);
    if (app.until("document.querySelectorAll('[data-testid=import-panel]').length > 0", seconds(15))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a refused drag slides back first
  }
  return false;
}

std::string png_bytes(const fs::path& dir) {
  const fs::path png = dir / "base.png";
  run_program({"convert", "-size", "160x120", "gradient:orange-purple", png.string()});
  return read_text(png);
}

struct Folders {
  ProgramHome dir;
  ScopedEnv updates{"VORNELIC_UPDATES_URL", "http://127.0.0.1:9"};
  ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
};

TEST(ImportE2E, PickerDropCancelAndTheLibraryCountsWhatArrived) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  Folders f;
  const fs::path lib = f.dir / "Lib";
  {
    Program first;
    if (!first.started()) GTEST_SKIP() << first.error();
    auto created = first.invoke("library_create", {{"path", lib.string()}});
    ASSERT_TRUE(created["ok"].get<bool>()) << created;
    first.quit();
  }
  // Fixtures: one photo for the dialog, a trip folder of mixed media, a big folder.
  const std::string png = png_bytes(f.dir / "");
  const fs::path picked = f.dir / "pick/sunset.png";
  write_text(picked, png + "picked");
  const fs::path trip = f.dir / "2024-05-01 Trip";
  write_text(trip / "a.png", png + "a");
  run_program({"convert", "-size", "200x150", "gradient:blue-white", (trip / "b.jpg").string()});
  make_video(trip / "c.mp4");
  write_text(trip / "notes.txt", "not a picture");
  const fs::path big = f.dir / "big";
  for (int i = 0; i < 400; ++i) write_text(big / ("p" + std::to_string(i) + ".png"), png + std::to_string(i));

  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=main-ready]", seconds(60)));

  // The file dialog: the location typed, the file opened. Keys the loaded
  // window system dropped are typed again while the dialog is still up.
  app.click("[data-testid=import-button]");
  const std::string dialog = find_window("^Import photos and videos$");
  ASSERT_FALSE(dialog.empty()) << "no import dialog";
  app.screen_shot("import-01-picker");
  bool picked_run = false;
  for (int attempt = 0; attempt < 3 && !picked_run; ++attempt) {
    xdo({"windowfocus", "--sync", dialog});
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 700 * attempt));
    xdo({"key", "--clearmodifiers", "ctrl+l"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdo({"type", "--delay", "30", picked.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xdo({"key", "--clearmodifiers", "Return"});
    picked_run = app.until("document.querySelectorAll('[data-testid=import-panel]').length > 0", seconds(20));
  }
  ASSERT_TRUE(picked_run) << "the dialog's answer never started an import";
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(60)));
  app.shot("import-02-picked-finished");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('1 of 1')"));
  app.click("[data-testid=import-dismiss]");

  // A folder dropped from another program: the drop zone, then the run.
  ASSERT_TRUE(drop_until_a_run_starts(app, trip));
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=import-finished]').length === 1", seconds(90)));
  app.shot("import-03-dropped-finished");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('4 of 4')"))
      << app.js("return document.querySelector('[data-testid=import-counts]').innerText;");
  app.click("[data-testid=import-dismiss]");

  // The big folder, cancelled from its panel once files are arriving.
  ASSERT_TRUE(drop_until_a_run_starts(app, big));
  ASSERT_TRUE(app.until("(() => { const c = document.querySelector('[data-testid=import-counts]');"
                        " return c && !c.innerText.startsWith('0 of'); })()", seconds(60)));
  app.shot("import-04-big-running");
  app.click("[data-testid=import-cancel]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(90)));
  app.shot("import-05-big-cancelled");
  const std::string finished = app.js("return document.querySelector('[data-testid=import-finished]').innerText;");
  EXPECT_EQ(finished, "Import cancelled");
  auto stats = app.invoke("library_stats", nlohmann::json::object());
  ASSERT_TRUE(stats["ok"].get<bool>()) << stats;
  const auto count = stats["value"]["asset_count"].get<std::int64_t>();
  EXPECT_GT(count, 4);
  EXPECT_LT(count, 1 + 3 + 400);
  // The library's own line counts them.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-stats]').innerText.includes('" +
                        std::to_string(count) + " items')"))
      << app.js("return document.querySelector('[data-testid=library-stats]').innerText;");
  app.shot("import-06-library");
}

TEST(ImportE2E, AdoptingAFolderFromTheWelcomeScreenSortsItIntoDatedFolders) {
  Folders f;
  const fs::path folder = f.dir / "Old Photos";
  const std::string png = png_bytes(f.dir / "");
  write_text(folder / "loose.png", png + "loose");
  write_text(folder / "2019-05-04 Party/p1.png", png + "p1");
  write_text(folder / "misc/deep/q.png", png + "q");
  write_text(folder / "notes.txt", "words");

  Program app;
  if (!app.started()) GTEST_SKIP() << app.error();
  ASSERT_TRUE(app.present("[data-testid=welcome]", seconds(60)));
  app.type("#adopt-path", folder.string());
  app.click("[data-testid=adopt-reorganize]");
  app.shot("adopt-01-welcome");
  app.click("[data-testid=adopt-folder]");
  ASSERT_TRUE(app.present("[data-testid=main-ready]", seconds(90)));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(60)));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('4 of 4')"))
      << app.js("return document.querySelector('[data-testid=import-counts]').innerText;");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-stats]').innerText.includes('3 items')"))
      << app.js("return document.querySelector('[data-testid=library-stats]').innerText;");
  // The grid shows the three assets.
  EXPECT_TRUE(app.until("(() => { const imgs = [...document.querySelectorAll('[data-testid=library-grid] img')];"
                        " return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0); })()",
                        seconds(30)))
      << app.js("return [...document.querySelectorAll('[data-testid=library-grid] img')].map((i) => i.src + ' ' + "
                "i.naturalWidth).join(' | ');");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the tiles fade in
  app.shot("adopt-02-library");
  // Reorganised: the deep folder was emptied and removed, the party kept its day.
  EXPECT_FALSE(fs::exists(folder / "misc"));
  EXPECT_TRUE(fs::exists(folder / ".vornelic/library.json"));
}

}  // namespace
}  // namespace vornelic::testing
