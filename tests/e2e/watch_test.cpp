// The catalog following the library folder in the real program: pictures
// copied into the folder from outside show in the grid within seconds, and
// one deleted outside is marked missing there.
#include <gtest/gtest.h>

#include "tests/e2e/program.h"
#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct WatchFolders {
  ProgramHome dir;
  ScopedEnv updates{"VORNELIC_UPDATES_URL", "http://127.0.0.1:9"};
  ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
};

void decoded_shot(Program& app, const std::string& name) {
  app.js("return Promise.all([...document.images].map(i => i.decode().catch(() => null))).then(() => "
         "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));");
  app.shot(name);
}

TEST(WatchE2E, FilesCopiedInAndDeletedOutsideReachTheGrid) {
  WatchFolders f;
  const fs::path lib = f.dir / "Lib";
  {
    Program first;
    if (!first.started()) GTEST_SKIP() << first.error();
    auto created = first.invoke("library_create", {{"path", lib.string()}});
    ASSERT_TRUE(created["ok"].get<bool>()) << created;
    first.quit();
  }
  const fs::path staged = f.dir / "staged/2024-06-01 Beach";
  const char* colours[] = {"gradient:orange-purple", "gradient:blue-white", "gradient:green-yellow"};
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(staged);
    run_program({"convert", "-size", "320x240", colours[i], (staged / ("p" + std::to_string(i) + ".jpg")).string()});
  }

  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=main-ready]", seconds(60))) << app.js("return document.body.innerText;");
  if (app.present("[data-testid=crash-prompt]", seconds(10))) app.click("[data-testid=crash-prompt] button[aria-label]");
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  decoded_shot(app, "watch-01-empty");

  // Copied in by another program while this one runs.
  fs::copy(staged.parent_path(), lib, fs::copy_options::recursive);
  const std::string tiles = "document.querySelectorAll('[data-testid=library-grid] .tile').length";
  ASSERT_TRUE(app.until(tiles + " === 3", seconds(30))) << app.js("return document.body.innerText;");
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=library-grid] .tile img')]"
                        ".every(i => i.complete && i.naturalWidth > 0)", seconds(20)));
  decoded_shot(app, "watch-02-copied-in");

  fs::remove(lib / "2024-06-01 Beach/p1.jpg");
  EXPECT_TRUE(app.until("document.querySelectorAll('[data-testid=library-grid] .badge.missing').length === 1",
                        seconds(30)))
      << app.js("return document.body.innerText;");
  decoded_shot(app, "watch-03-deleted-outside");
}

}  // namespace
}  // namespace vornelic::testing
