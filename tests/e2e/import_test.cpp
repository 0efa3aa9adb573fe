// Importing in the real program: several files through the desktop's file dialog, a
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
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string find_window(const std::string& name) {
  std::string found;
  wait_until(seconds(20), [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
    std::getline(lines, found);
    return !found.empty();
  });
  return found;
}

// The first window of that name at least `min_width` wide.
std::string find_sized_window(const std::string& name, int min_width) {
  std::istringstream lines(xdo({"search", "--name", name}).out);
  for (std::string id; std::getline(lines, id);) {
    std::istringstream geometry(xdo({"getwindowgeometry", "--shell", id}).out);
    for (std::string line; std::getline(geometry, line);)
      if (line.starts_with("WIDTH=") && std::atoi(line.c_str() + 6) >= min_width) return id;
  }
  return {};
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

// Drags `path` from a stand-in file manager onto the main window: true once
// the source says the window took the drop.
bool drop_onto_main(const fs::path& path) {
  TempDir dir;
  const std::string result = "--result=" + (dir / "result").string();
  pid_t source = ::fork();
  if (source == 0) {
    ::execl(VORNELIC_DRAG_SOURCE, VORNELIC_DRAG_SOURCE, result.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string source_window = find_window("^E2E drag source$");
  const std::string main_window = find_window("^Vornelic$");
  bool dropped = false;
  if (!source_window.empty() && !main_window.empty()) {
    auto [sx, sy] = window_origin(source_window);
    auto [mx, my] = window_origin(main_window);
    drag({sx + 60, sy + 60}, {mx + 500, my + 300});
    // A drag the window system lost has no end to report.
    wait_until(seconds(10), [&] { return fs::exists(dir / "result"); });
    dropped = fs::exists(dir / "result") && read_text(dir / "result") == "dropped";
  }
  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);
  return dropped;
}

// Drops `path` until the window takes it (under load the window system now
// and then loses a synthetic drag), then waits for its import panel. Only a
// drag that did not land is made again: a second drop would start a second run.
bool drop_until_a_run_starts(Program& app, const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (drop_onto_main(path))
      return app.until("document.querySelectorAll('[data-testid=import-panel]').length > 0", seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a refused drag slides back first
  }
  return false;
}

std::string png_bytes(const fs::path& dir) {
  const fs::path png = dir / "base.png";
  run_program({"convert", "-size", "160x120", "gradient:orange-purple", png.string()});
  return read_text(png);
}

TEST(ImportE2E, PickerDropCancelAndTheLibraryCountsWhatArrived) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  E2EHome f;
  const fs::path lib = f.library();
  ASSERT_FALSE(create_library(f).empty());
  // Fixtures: mixed media for the dialog, a trip folder of mixed media, a big folder.
  const std::string png = png_bytes(f.dir / "");
  const fs::path pick = f.dir / "pick";
  write_text(pick / "sunset.png", png + "picked");
  run_program({"convert", "-size", "240x160", "gradient:red-yellow", (pick / "dawn.jpg").string()});
  VideoParams waves;
  waves.width = 96;  // not the trip's clip, which must arrive as new content too
  make_video(pick / "waves.mp4", waves);
  const fs::path trip = f.dir / "2024-05-01 Trip";
  write_text(trip / "a.png", png + "a");
  run_program({"convert", "-size", "200x150", "gradient:blue-white", (trip / "b.jpg").string()});
  make_video(trip / "c.mp4");
  write_text(trip / "notes.txt", "not a picture");
  // Big enough that a quick import of these small files is still running
  // when the cancel arrives.
  constexpr int kBig = 1500;
  const fs::path big = f.dir / "big";
  for (int i = 0; i < kBig; ++i) write_text(big / ("p" + std::to_string(i) + ".png"), png + std::to_string(i));

  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=main-ready]", seconds(60)));

  // The file dialog: the folder typed as the location, its three files
  // selected together, the selection opened. Keys the loaded window system
  // dropped are typed again while the dialog is still up.
  app.click("[data-testid=import-button]");
  const std::string dialog = find_window("^Import photos and videos$");
  ASSERT_FALSE(dialog.empty()) << "no import dialog";
  // No window manager keeps the dialog above the main window here: the main
  // window steps aside while the dialog is up, so that clicks and shots reach it.
  const std::string main_window = find_sized_window("^Vornelic$", 1000);
  ASSERT_FALSE(main_window.empty());
  xdo({"windowmove", main_window, "0", "840"});
  auto dialog_shot = [&](const std::string& name) {
    xdo({"windowraise", dialog});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.screen_shot(name);
  };
  app.screen_shot("import-01-picker");
  bool picked_run = false;
  for (int attempt = 0; attempt < 3 && !picked_run; ++attempt) {
    xdo({"windowraise", dialog});
    xdo({"windowfocus", "--sync", dialog});
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 700 * attempt));
    xdo({"key", "--clearmodifiers", "ctrl+l"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdo({"type", "--delay", "30", pick.string() + "/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xdo({"key", "--clearmodifiers", "Return"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    dialog_shot("import-01a-picker-folder");
    // A rubber band from the empty space below the files up over all three.
    {
      auto [left, top] = window_origin(dialog);
      drag({left + 600, top + 300}, {left + 250, top + 76});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    dialog_shot("import-01b-picker-selected");
    xdo({"key", "--clearmodifiers", "Return"});
    picked_run = app.until("document.querySelectorAll('[data-testid=import-panel]').length > 0", seconds(20));
  }
  xdo({"windowmove", main_window, "0", "0"});
  ASSERT_TRUE(picked_run) << "the dialog's answer never started an import";
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(60)));
  // All three picked files arrived, the video too, each with its picture.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('3 of 3')"))
      << app.js("return document.querySelector('[data-testid=import-counts]').innerText;");
  EXPECT_TRUE(app.until("(() => { const imgs = [...document.querySelectorAll('[data-testid=library-grid] img')];"
                        " return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0); })()",
                        seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the tiles fade in
  app.shot("import-02-picked-finished");
  auto picked_stats = app.invoke("library_stats", nlohmann::json::object());
  ASSERT_TRUE(picked_stats["ok"].get<bool>()) << picked_stats;
  EXPECT_EQ(picked_stats["value"]["asset_count"].get<std::int64_t>(), 3);
  app.click("[data-testid=import-dismiss]");

  // A folder dropped from another program: the drop zone, then the run.
  ASSERT_TRUE(drop_until_a_run_starts(app, trip));
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=import-finished]').length === 1", seconds(90)));
  app.shot("import-03-dropped-finished");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('4 of 4 · 3 added')"))
      << app.js("return document.querySelector('[data-testid=import-counts]').innerText;");
  app.click("[data-testid=import-dismiss]");

  // The big folder, cancelled from its panel once files are arriving.
  ASSERT_TRUE(drop_until_a_run_starts(app, big));
  ASSERT_TRUE(app.until("(() => { const c = document.querySelector('[data-testid=import-counts]');"
                        " return c && !c.innerText.startsWith('0 of'); })()", seconds(60)));
  // The open grid fills while the files arrive, not only at the end.
  ASSERT_TRUE(app.until("(() => { const g = document.querySelector('[data-testid=library-grid]');"
                        " const p = document.querySelector('[data-testid=import-panel]');"
                        " return g && Number(g.dataset.count) > 6 && p.dataset.phase === 'running'; })()",
                        seconds(20)))
      << app.js("const g = document.querySelector('[data-testid=library-grid]'); return g ? g.dataset.count : 'none';");
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=import-panel] h3').innerText;").get<std::string>(),
            "Importing");
  app.shot("import-04-big-running");
  app.click("[data-testid=import-cancel]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(90)));
  app.shot("import-05-big-cancelled");
  const std::string finished = app.js("return document.querySelector('[data-testid=import-finished]').innerText;");
  EXPECT_EQ(finished, "Import cancelled");
  // The panel's title says so, once.
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=import-panel] h3').innerText;").get<std::string>(),
            "Import cancelled");
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=import-panel]').innerText.split('Import cancelled')"
                   ".length - 1;").get<int>(), 1);
  auto stats = app.invoke("library_stats", nlohmann::json::object());
  ASSERT_TRUE(stats["ok"].get<bool>()) << stats;
  const auto count = stats["value"]["asset_count"].get<std::int64_t>();
  EXPECT_GT(count, 3 + 3);
  EXPECT_LT(count, 3 + 3 + kBig);
  // The library's own line counts them.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-stats]').innerText.includes('" +
                        std::to_string(count) + " items')"))
      << app.js("return document.querySelector('[data-testid=library-stats]').innerText;");
  app.shot("import-06-library");
}

TEST(ImportE2E, AdoptingAFolderFromTheWelcomeScreenSortsItIntoDatedFolders) {
  E2EHome f;
  const fs::path folder = f.dir / "Old Photos";
  const std::string png = png_bytes(f.dir / "");
  write_text(folder / "loose.png", png + "loose");
  write_text(folder / "2019-05-04 Party/p1.png", png + "p1");
  write_text(folder / "misc/deep/q.png", png + "q");
  write_text(folder / "notes.txt", "words");
  // A write-protected card inside the folder: its photo is copied to its dated
  // place and the card keeps it, which the panel says.
  ScopedTmpfs card(folder / "card", 1024 * 1024);
  if (card.mounted()) {
    write_text(card.path() / "DCIM/c.png", png + "card");
    ASSERT_TRUE(card.make_read_only());
  }
  const int files = card.mounted() ? 5 : 4;
  const int assets = card.mounted() ? 4 : 3;

  Program app;
  if (!app.started()) GTEST_SKIP() << app.error();
  ASSERT_TRUE(app.present("[data-testid=welcome]", seconds(60)));
  app.type("#adopt-path", folder.string());
  app.click("[data-testid=adopt-reorganize]");
  app.shot("adopt-01-welcome");
  app.click("[data-testid=adopt-folder]");
  ASSERT_TRUE(app.present("[data-testid=main-ready]", seconds(90)));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=import-finished]') !== null", seconds(60)));
  const std::string counted = std::to_string(files) + " of " + std::to_string(files);
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=import-counts]').innerText.startsWith('" + counted + "')"))
      << app.js("return document.querySelector('[data-testid=import-counts]').innerText;");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-stats]').innerText.includes('" +
                        std::to_string(assets) + " items')"))
      << app.js("return document.querySelector('[data-testid=library-stats]').innerText;");
  if (card.mounted()) {
    EXPECT_EQ(app.js("const n = document.querySelector('[data-testid=import-notes]'); return n ? n.innerText.trim() : '';")
                  .get<std::string>(),
              "c.png the source cannot be removed, so both are kept: Read-only file system (os error 30)");
    EXPECT_TRUE(fs::exists(card.path() / "DCIM/c.png"));
  }
  // The grid shows every asset.
  EXPECT_TRUE(app.until("(() => { const imgs = [...document.querySelectorAll('[data-testid=library-grid] img')];"
                        " return imgs.length === " + std::to_string(assets) +
                        " && imgs.every((i) => i.complete && i.naturalWidth > 0); })()",
                        seconds(30)))
      << app.js("return [...document.querySelectorAll('[data-testid=library-grid] img')].map((i) => i.src + ' ' + "
                "i.naturalWidth).join(' | ');");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the tiles fade in
  app.shot("adopt-02-library-with-note");
  // Reorganised: the deep folder was emptied and removed, the party kept its day.
  EXPECT_FALSE(fs::exists(folder / "misc"));
  EXPECT_TRUE(fs::exists(folder / ".vornelic/library.json"));
}

}  // namespace
}  // namespace vornelic::testing
