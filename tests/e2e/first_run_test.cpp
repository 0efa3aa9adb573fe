// Start-up and exit as a new user meets them, in the real program: a library
// that cannot open is no dead end, typed folders mean what they say, a signal
// ends the program the orderly way, and one data folder has one program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string body_text(Program& app) { return app.js("return document.body.innerText;").dump(); }

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Under root, permission bits stop nothing: the unreadable-folder case runs the
// program as an ordinary account that owns its home but not the library.
struct Account {
  std::vector<std::string> prefix;
  std::string skip_reason;
};

Account ordinary_account(const E2EHome& f) {
  if (::geteuid() != 0) return {};
  const uid_t nobody = 65534;
  if (::access("/usr/bin/setpriv", X_OK) != 0) return {{}, "running as root and setpriv is not installed"};
  // The display's cookie file sits in a folder only root may read.
  if (const char* auth = std::getenv("XAUTHORITY"); auth && *auth) {
    std::error_code ec;
    fs::copy_file(auth, f.dir / ".Xauthority", fs::copy_options::overwrite_existing, ec);
    if (ec) return {{}, "the display's cookie could not be copied: " + ec.message()};
  }
  for (auto it = fs::recursive_directory_iterator(f.dir.path()); it != decltype(it)(); ++it)
    if (::lchown(it->path().c_str(), nobody, nobody) != 0) return {{}, "the test home could not be handed over"};
  if (::chown(f.dir.path().c_str(), nobody, nobody) != 0) return {{}, "the test home could not be handed over"};
  return {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, ""};
}

TEST(FirstRun, DamagedLibraryShowsTheReasonAndLeadsToAnotherLibrary) {
  struct Case {
    const char* name;
    std::function<void(const E2EHome&)> damage;
    bool needs_ordinary_account;
  };
  const Case cases[] = {
      {"manifest", [](const E2EHome& f) { write_text(f.library() / ".vornelic/library.json", "{"); }, false},
      {"catalog",
       [](const E2EHome& f) {
         const fs::path catalog = find_catalog(f.dir / "data");
         ASSERT_FALSE(catalog.empty());
         std::error_code ec;
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(catalog.string() + suffix, ec);
         write_text(catalog, random_bytes(64 * 1024));
       },
       false},
      {"unreadable", [](const E2EHome& f) { ::chmod(f.library().c_str(), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2EHome f;
    ASSERT_FALSE(create_library(f).empty());
    c.damage(f);
    if (HasFatalFailure()) return;
    std::vector<std::string> prefix;
    std::optional<ScopedEnv> xauth;
    if (c.needs_ordinary_account) {
      Account account = ordinary_account(f);
      if (!account.skip_reason.empty()) {
        std::fprintf(stderr, "skipping the %s case: %s\n", c.name, account.skip_reason.c_str());
        continue;
      }
      prefix = account.prefix;
      if (fs::exists(f.dir / ".Xauthority")) xauth.emplace("XAUTHORITY", (f.dir / ".Xauthority").c_str());
    }

    Program app(prefix);
    ASSERT_TRUE(app.started()) << app.error();
    // The main window, still hidden, holds the reason in its status screen.
    ASSERT_TRUE(app.present("[data-testid=status-error]")) << body_text(app);
    const std::string reason = app.js("return document.querySelector('[data-testid=status-error] p').innerText;");
    EXPECT_FALSE(reason.empty());
    app.screen_shot(std::string("10-boot-failure-splash-") + c.name);

    // What the splash was told: the failure, and the reason in the backend's words.
    nlohmann::json report = app.boot_report();
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_EQ(report["outcome"], "failed") << report;
    nlohmann::json failed;
    for (const auto& s : report["steps"])
      if (s["state"]["kind"] == "failed") failed = s["state"];
    ASSERT_TRUE(failed.is_object()) << report;
    EXPECT_TRUE(failed["failure"] == "library_open_failed" || failed["failure"] == "migration_failed") << failed;
    EXPECT_EQ(failed.value("detail", ""), reason) << failed;

    // The way out: the splash's third action hands over to the main window,
    // where another library is made at a folder typed with "~".
    auto handed = app.invoke("boot_handover", nlohmann::json::object());
    ASSERT_TRUE(handed["ok"].get<bool>()) << handed;
    ASSERT_TRUE(app.until("document.visibilityState === 'visible'", seconds(30)));
    ASSERT_TRUE(app.present("[data-testid=create-library]")) << body_text(app);
    app.shot(std::string("11-boot-failure-main-") + c.name);
    app.type("#create-path", "~/Second Lib");
    app.click("[data-testid=create-library]");
    ASSERT_TRUE(app.present("[data-testid=main-ready]")) << body_text(app);
    EXPECT_TRUE(fs::exists(f.dir / "Second Lib/.vornelic/library.json"));
    app.quit();
    EXPECT_EQ(app.wait_exit(seconds(20)), 0);
    std::error_code ec;
    fs::permissions(f.library(), fs::perms::owner_all, ec);
  }
}

TEST(FirstRun, TypedFoldersAreExpandedOrRefused) {
  E2EHome f;
  // The program starts in this folder: nothing may appear in it.
  const fs::path work = fs::current_path();
  auto stray = [&] { return fs::exists(work / "~") || fs::exists(work / "RelLib"); };
  ASSERT_FALSE(stray()) << "leftovers of an earlier run in " << work;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=welcome]")) << body_text(app);

  // A relative folder is refused with a reason and makes nothing.
  app.type("#create-path", "RelLib");
  app.click("[data-testid=create-library]");
  ASSERT_TRUE(app.present("[data-testid=create-error]")) << body_text(app);
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=create-error]').innerText;"),
            "the library folder must be given as an absolute path: RelLib");
  app.shot("12-relative-folder-refused");
  auto opened = app.invoke("library_open_at", {{"path", "RelLib"}});
  EXPECT_EQ(opened["error"], "the library folder must be given as an absolute path: RelLib") << opened;
  auto nul = app.invoke("library_create", {{"path", (f.dir / "a").string() + std::string(1, '\0') + "b"}});
  EXPECT_EQ(nul["error"], "the library folder's path holds a NUL character") << nul;
  EXPECT_FALSE(fs::exists(f.dir / "a"));
  EXPECT_FALSE(stray());

  // "~/" is the home folder, and the remembered root says so.
  app.type("#create-path", "~/Pictures/Lib");
  app.click("[data-testid=create-library]");
  ASSERT_TRUE(app.present("[data-testid=main-ready]")) << body_text(app);
  EXPECT_TRUE(fs::exists(f.dir / "Pictures/Lib/.vornelic/library.json"));
  EXPECT_FALSE(stray());
  EXPECT_NE(read_text(f.dir / "config/vornelic/config.json").find((f.dir / "Pictures/Lib").string()), std::string::npos);
}

TEST(FirstRun, SigtermFlushesTheLastChangeAndExitsCleanly) {
  E2EHome f;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  auto created = app.invoke("library_create", {{"path", f.library().string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;
  auto set = app.invoke("library_settings_set", {{"key", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set;
  // At once, before the sync loop's own 2 s flush: only the exit can carry it out.
  auto pid = app.pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(seconds(20)), 0);
  EXPECT_NE(shared_ops(f.library()).find(R"("entity":"setting:theme")"), std::string::npos) << shared_ops(f.library());
  app.end_session();
}

TEST(FirstRun, OneProgramPerDataFolder) {
  E2EHome f;
  Program first;
  ASSERT_TRUE(first.started()) << first.error();
  ASSERT_TRUE(first.present("[data-testid=welcome]")) << body_text(first);
  // A second start on the same folders brings the first forward and ends.
  TempDir out;
  auto second = run_program({"/bin/sh", "-c", std::string("'") + VORNELIC_APP_BINARY + "' 2>" + (out / "err").string()});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(read_text(out / "err").find("Vornelic is already running for this user; its window was brought to the front"),
            std::string::npos)
      << read_text(out / "err");
  // The first one still answers.
  auto perf = first.invoke("performance_get", nlohmann::json::object());
  EXPECT_TRUE(perf["ok"].get<bool>()) << perf;
  // Another data folder is another user's program: it starts.
  ProgramHome other;
  ScopedEnv data{"XDG_DATA_HOME", (other / "data").c_str()};
  // It holds its own folder's lock while it runs (flock -n fails while it does).
  const std::string lock = (other / "data/vornelic/instance.lock").string();
  auto third = run_program({"/bin/sh", "-c",
                            "\"$0\" & p=$!; i=0;"
                            " until [ -e \"$1\" ] && ! flock -n \"$1\" true || [ $i -ge 300 ]; do i=$((i+1)); sleep 0.1; done;"
                            " flock -n \"$1\" true; held=$?; kill -KILL $p; wait $p; exit $held",
                            VORNELIC_APP_BINARY, lock});
  EXPECT_EQ(third.status, 1) << "a program on its own data folder did not hold its lock";
}

TEST(FirstRun, EndingTheSessionEndsTheProgram) {
  E2EHome f;
  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(app.present("[data-testid=welcome]")) << body_text(app);
  // What a driver does when a test is over, without asking the program to quit.
  app.end_session();
  EXPECT_EQ(app.wait_exit(seconds(20)), 0);
}

}  // namespace
}  // namespace vornelic::testing

namespace vornelic::testing {
namespace {

// Script: the texts the page shows cut short (clipped by their box) or covered
// by another element, as "what: text" lines; empty when everything is readable.
constexpr const char* kUnreadableTexts = R"JS(
  const out = [];
  const seen = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  for (const el of document.querySelectorAll('.sidebar .item span, .sidebar .search span, .sidebar .group-label, button, h1, h2')) {
    if (!seen(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
      out.push('cut: ' + el.textContent.trim());
  }
  const bar = document.querySelector('[data-testid=crash-prompt]');
  if (bar) {
    const b = bar.getBoundingClientRect();
    for (const el of document.querySelectorAll('button, .tag, input, select, h1')) {
      if (bar.contains(el) || !seen(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top)
        out.push('covered: ' + el.textContent.trim());
    }
  }
  return out.join('\n');
)JS";

TEST(FirstRun, EveryLanguageFitsAt1280x800) {
  E2EHome f;
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=welcome]")) << body_text(app);
    app.type("#create-path", f.library().string());
    app.click("[data-testid=create-library]");
    ASSERT_TRUE(app.present("[data-testid=main-ready]")) << body_text(app);
    // The media types open, so every sidebar label is on screen.
    app.js("document.querySelector('.group-head').click();");
    ASSERT_TRUE(app.present("[data-media-type=screen_recordings]"));
    ASSERT_TRUE(app.until("document.visibilityState === 'visible'", seconds(90)));
    for (const char* locale : {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"}) {
      SCOPED_TRACE(locale);
      app.click("[data-nav=settings]");
      ASSERT_TRUE(app.present("[data-testid=language]"));
      app.choose("[data-testid=language]", locale);
      ASSERT_TRUE(app.until(std::string("document.documentElement.lang === '") + locale + "'"));
      app.shot(std::string("20-settings-") + locale);
      EXPECT_EQ(app.js(kUnreadableTexts), "") << "settings";
      app.click("[data-nav=library]");
      // The crash-report question is still open on a fresh home: it must cover nothing.
      ASSERT_TRUE(app.present("[data-testid=crash-prompt]"));
      app.shot(std::string("21-library-") + locale);
      EXPECT_EQ(app.js(kUnreadableTexts), "") << "library";
      app.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: '?'}));");
      ASSERT_TRUE(app.present("[aria-labelledby=shortcuts-title]"));
      app.shot(std::string("22-shortcuts-") + locale);
      EXPECT_EQ(app.js(kUnreadableTexts), "") << "shortcut map";
      app.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
      ASSERT_TRUE(app.until("!document.querySelector('[aria-labelledby=shortcuts-title]')"));
    }
  }
  // The splash of a library that cannot open, in each language (it reads the
  // language the main window stored).
  write_text(f.library() / ".vornelic/library.json", "{");
  const std::vector<std::string> locales = {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"};
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=status-error]")) << body_text(app);
    app.js("localStorage.setItem('vornelic:locale', '" + locales[0] + "');");
  }
  for (std::size_t i = 0; i < locales.size(); ++i) {
    SCOPED_TRACE(locales[i]);
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.present("[data-testid=status-error]")) << body_text(app);
    ASSERT_TRUE(app.until("document.documentElement.lang === '" + locales[i] + "'"));
    // The splash paints a moment after the main page has its answer.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    app.screen_shot("23-splash-failure-" + locales[i]);
    // The next start's language.
    if (i + 1 < locales.size()) app.js("localStorage.setItem('vornelic:locale', '" + locales[i + 1] + "');");
  }
}

}  // namespace
}  // namespace vornelic::testing
