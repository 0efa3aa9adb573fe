// The interface as a user meets it, in the real program: first start without
// a library, creating one, the restart that opens it at boot, theme and
// language that persist, and a settings write that fails and rolls back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Holds the catalog's write lock so the program's next write fails.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    if (sqlite3_open(db.c_str(), &db_) == SQLITE_OK) {
      ok_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

TEST(FrontendFlow, WelcomeCreateRestartLanguageAndRolledBackTheme) {
  E2EHome f;
  const fs::path library = f.dir / "Family Photos";
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    // First start: no library remembered, so the welcome screen offers one.
    ASSERT_TRUE(app.present("[data-testid=welcome]")) << app.js("return document.body.innerText;");
    app.shot("01-welcome");

    app.type("#create-path", library.string());
    app.click("[data-testid=create-library]");
    ASSERT_TRUE(app.present("[data-testid=main-ready]")) << app.js("return document.body.innerText;");
    EXPECT_TRUE(fs::exists(library / ".vornelic" / "library.json"));
    EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-stats]').innerText.includes('Family Photos')"));
    app.shot("02-main-view");

    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.present("[data-testid=language]"));
    app.choose("[data-testid=language]", "de");
    EXPECT_TRUE(app.until("document.documentElement.lang === 'de'"));
    EXPECT_TRUE(app.until("document.querySelector('[data-nav=settings]').innerText.includes('Einstellungen')"));
    EXPECT_TRUE(app.until("document.querySelector('.search kbd').innerText === 'Strg+F'"));
    app.shot("03-settings-german");
  }
  {
    // Restart: the remembered library opens at boot, still in German.
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=main-ready]")) << app.js("return document.body.innerText;");
    EXPECT_TRUE(app.until("document.documentElement.lang === 'de'"));
    app.shot("04-restart-opens-library");

    // A theme write that the catalog refuses (its write lock is taken) puts
    // the previous choice back and says why.
    const fs::path catalog = find_catalog(f.dir / "data");
    ASSERT_FALSE(catalog.empty());
    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.present("[data-theme-mode=dark]"));
    const bool was_dark = app.js("return document.documentElement.classList.contains('dark');") == true;
    const std::string other = was_dark ? "light" : "dark";
    WriteLock lock(catalog);
    ASSERT_TRUE(lock.ok());
    app.click("[data-theme-mode=" + other + "]");
    EXPECT_TRUE(app.until("document.querySelector('[data-testid=theme-error]')", seconds(60)));
    EXPECT_TRUE(app.until(std::string("document.documentElement.classList.contains('dark') === ") +
                          (was_dark ? "true" : "false")));
    EXPECT_EQ(app.js("return document.querySelector('[data-theme-mode=" + other + "]').getAttribute('aria-checked');"),
              "false");
    app.shot("05-failed-theme-write-rolled-back");
  }
}

TEST(FrontendFlow, ThemePersistsAcrossRestarts) {
  E2EHome f;
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=welcome]"));
    app.type("#create-path", (f.dir / "Library").string());
    app.click("[data-testid=create-library]");
    ASSERT_TRUE(app.present("[data-testid=main-ready]"));
    // Writing the default is harmless and tells whether this build keeps settings.
    auto probe = app.invoke("library_settings_set", {{"key", "theme"}, {"value", "system"}});
    if (!probe["ok"].get<bool>() && probe["error"].get<std::string>().find("not available in this build") != std::string::npos) {
      GTEST_SKIP() << "library settings are not served by this build yet";
    }
    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.present("[data-theme-mode=dark]"));
    app.click("[data-theme-mode=dark]");
    EXPECT_TRUE(app.until("document.documentElement.classList.contains('dark')"));
    EXPECT_TRUE(app.until("document.querySelector('[data-theme-mode=dark]').getAttribute('aria-checked') === 'true'"));
    EXPECT_FALSE(app.present("[data-testid=theme-error]", seconds(2)));
    app.shot("06-dark-theme");
  }
  // The change went out to the share as this device's operation file.
  EXPECT_TRUE(wait_until(seconds(10), [&] {
    return shared_ops(f.dir / "Library").find(R"("entity":"setting:theme")") != std::string::npos;
  })) << shared_ops(f.dir / "Library");
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=main-ready]"));
    EXPECT_TRUE(app.until("document.documentElement.classList.contains('dark')"));
    app.shot("07-restart-keeps-dark-theme");
  }
}

// "Show in files" hands the library folder to the desktop's file browser: here a
// handler of our own, the user's default for folders in the program's XDG
// folders, that writes down what it was given.
TEST(FrontendFlow, ShowInFilesHandsTheLibraryFolderToTheFileBrowser) {
  E2EHome f;
  const fs::path library = f.dir / "Holiday; $(touch pwned)";
  const fs::path opened = f.dir / "opened.txt";
  const fs::path handler = f.dir / "bin/file-browser";
  write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".tmp' && mv '" + opened.string() +
                          ".tmp' '" + opened.string() + "'\n");
  fs::permissions(handler, fs::perms::owner_all);
  write_text(f.dir / "data/applications/test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                 " %u\nMimeType=inode/directory;\n");
  write_text(f.dir / "config/mimeapps.list", "[Default Applications]\ninode/directory=test-browser.desktop\n");

  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=welcome]"));
  app.type("#create-path", library.string());
  app.click("[data-testid=create-library]");
  ASSERT_TRUE(app.present("[data-testid=main-ready]")) << app.js("return document.body.innerText;");
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=show-folder]"));
  app.shot("08-settings-show-in-files");
  app.click("[data-testid=show-folder]");
  ASSERT_TRUE(wait_until(seconds(30), [&] { return fs::exists(opened); }));
  // GIO gives a local folder's file:// URI to the handler as the plain path.
  const std::string arg = read_text(opened);
  EXPECT_TRUE(arg == library.string() || arg.starts_with("file://")) << arg;
  EXPECT_FALSE(fs::exists(f.dir / "pwned"));
  app.shot("09-folder-handed-over");
}

}  // namespace
}  // namespace vornelic::testing
