// The main window's views as a keyboard and a screen reader meet them, in the
// real program: the grid's rows, cells, names and roving focus; a modal
// dialog that keeps Tab inside and gives the focus back; the settings'
// sections; and a grid that stays where it was (scroll, selection, open menu)
// while another computer's change on the same library reloads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/library/paths.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/program_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr int kPhotos = 60;

// Sixty photos a day apart, newest first, written straight into the catalog
// with their thumbnails.
void fill_library(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085"};
  for (int i = 0; i < 6; ++i) {
    const auto jpg = work / ("p" + std::to_string(i) + ".jpg");
    run_capture({"convert", "-size", "600x400", std::string("gradient:") + colours[i] + "-white", jpg.string()});
    run_capture({"convert", jpg.string(), "-resize", "512x512", (work / ("t" + std::to_string(i) + ".webp")).string()});
  }
  auto pool = open_catalog_file(catalog_file);
  std::vector<AssetRow> rows;
  for (int i = 0; i < kPhotos; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(3000 + i) + ".jpg";
    r.original_path = "2023/" + r.filename;
    r.width = 600;
    r.height = 400;
    r.mime_type = "image/jpeg";
    r.capture_time = 1'690'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;  // from July 2023 back
    r.imported_at = 1'700'000'000'000 + i;
    fs::create_directories(root / "2023");
    fs::copy_file(work / ("p" + std::to_string(i % 6) + ".jpg"), root / r.original_path);
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(work / ("t" + std::to_string(i % 6) + ".webp"), thumb);
    rows.push_back(r);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  pool->close();
}

// A screenshot once the images in view have decoded (the grid's lazy images
// below the fold never load, so decoded_shot would wait on them for good).
void view_shot(DrivenProgram& app, const std::string& name) {
  app.until(R"([...document.images].every(i => { const r = i.getBoundingClientRect();
      return r.bottom < 0 || r.top > innerHeight || (i.complete && i.naturalWidth > 0); }))",
            seconds(10));
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
  app.shot(name);
}

// A key on the focused element, with Shift when `shift`.
void key(DrivenProgram& app, const std::string& k, bool shift = false) {
  app.js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(k).dump() +
         ", shiftKey: " + (shift ? "true" : "false") + ", bubbles: true, cancelable: true})); return true;");
}

// What has the focus: its test id, grid index or role, for the assertions.
const char* kFocused = R"(
  const e = document.activeElement;
  if (!e) return '';
  if (e.dataset.index !== undefined) return 'cell ' + e.dataset.index;
  return e.dataset.testid || e.getAttribute('aria-label') || e.textContent.trim() || e.tagName;
)";

std::string focused(DrivenProgram& app) { return app.js(kFocused).get<std::string>(); }

const std::string kGrid = "document.querySelector('[data-testid=library-grid]')";

// The library shown as one grid of every asset, loaded.
::testing::AssertionResult library_grid(DrivenProgram& app, int count) {
  app.click("[data-nav=library]");
  if (!app.present("[data-mode=all]")) return ::testing::AssertionFailure() << "no grid modes";
  app.click("[data-mode=all]");
  if (!app.until(kGrid + "?.dataset.count === '" + std::to_string(count) + "'", seconds(60)))
    return ::testing::AssertionFailure() << app.js("return document.body.innerText;");
  return ::testing::AssertionSuccess();
}

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path catalog = create_library(f);
    ASSERT_FALSE(catalog.empty());
    fill_library(f.library(), catalog, f.work);
    app = std::make_unique<Program>();
    ASSERT_TRUE(main_ready(*app));
    ASSERT_TRUE(library_grid(*app, kPhotos));
  }

  E2EHome f;
  std::unique_ptr<Program> app;
};

TEST_F(Views, GridIsRowsOfNamedCellsWalkedByTheKeyboard) {
  Program& a = *app;
  // Rows and cells under the grid; every cell named by its kind and date; one
  // cell in the tab order.
  auto shape = a.js(R"(
    const g = document.querySelector('[data-testid=library-grid]');
    const cells = [...g.querySelectorAll('[role=row] > [role=gridcell]')];
    return {role: g.getAttribute('role'), multi: g.getAttribute('aria-multiselectable'),
            rows: Number(g.getAttribute('aria-rowcount')), cols: Number(g.getAttribute('aria-colcount')),
            cells: cells.length, unselected: cells.filter(c => c.getAttribute('aria-selected') === 'false').length,
            tabbable: cells.filter(c => c.tabIndex === 0).map(c => c.dataset.index),
            first: cells[0].getAttribute('aria-label')};)");
  EXPECT_EQ(shape["role"], "grid");
  EXPECT_EQ(shape["multi"], "true");
  const int cols = shape["cols"].get<int>();
  ASSERT_GT(cols, 1) << shape;
  EXPECT_EQ(shape["rows"].get<int>(), (kPhotos + cols - 1) / cols);
  EXPECT_GT(shape["cells"].get<int>(), 0);
  EXPECT_EQ(shape["unselected"], shape["cells"]);
  EXPECT_EQ(shape["tabbable"], json::array({"0"}));
  // The newest photo: 22 July 2023 (the time follows the viewer's time zone).
  const std::string first = shape["first"].get<std::string>();
  EXPECT_EQ(first.rfind("Photo, Jul 2", 0), 0u) << first;
  EXPECT_NE(first.find("2023"), std::string::npos) << first;

  // Focusing the grid hands the focus to its cell; the arrows move it and the selection.
  a.js(kGrid + ".focus(); return true;");
  ASSERT_TRUE(a.until("document.activeElement?.dataset.index === '0'")) << focused(a);
  key(a, "ArrowRight");
  EXPECT_TRUE(a.until("document.activeElement?.dataset.index === '1'")) << focused(a);
  key(a, "ArrowDown");
  const std::string below = std::to_string(1 + cols);
  EXPECT_TRUE(a.until("document.activeElement?.dataset.index === '" + below + "'")) << focused(a);
  key(a, "ArrowRight", true);
  EXPECT_TRUE(a.until("document.activeElement?.dataset.index === '" + std::to_string(2 + cols) + "'")) << focused(a);
  auto state = a.js(R"(
    const g = document.querySelector('[data-testid=library-grid]');
    return {selected: [...g.querySelectorAll('[aria-selected=true]')].map(c => c.dataset.index),
            tabbable: [...g.querySelectorAll('[role=gridcell]')].filter(c => c.tabIndex === 0).map(c => c.dataset.index),
            ring: getComputedStyle(document.activeElement).boxShadow};)");
  EXPECT_EQ(state["selected"], json::array({below, std::to_string(2 + cols)}));
  EXPECT_EQ(state["tabbable"], json::array({std::to_string(2 + cols)}));
  EXPECT_NE(state["ring"], "none") << "the focused cell shows no focus ring";
  view_shot(a, "views-01-grid-keyboard-focus");

  // End and Home reach the ends, scrolling the grid; PageDown goes a page.
  key(a, "End");
  ASSERT_TRUE(a.until("document.activeElement?.dataset.index === '" + std::to_string(kPhotos - 1) + "'")) << focused(a);
  EXPECT_TRUE(a.until(kGrid + ".scrollTop > 0"));
  EXPECT_TRUE(a.until("(() => { const r = document.activeElement.getBoundingClientRect(), g = " + kGrid +
                      ".getBoundingClientRect(); return r.top >= g.top && r.bottom <= g.bottom; })()"))
      << "the last cell is not in view";
  view_shot(a, "views-02-grid-end");
  key(a, "Home");
  ASSERT_TRUE(a.until("document.activeElement?.dataset.index === '0'")) << focused(a);
  EXPECT_TRUE(a.until(kGrid + ".scrollTop === 0"));
  key(a, "PageDown");
  EXPECT_TRUE(a.until("Number(document.activeElement?.dataset.index) >= " + std::to_string(cols)))
      << focused(a);

  // The keys the grid had before still act: Escape clears, Mod+A selects all.
  key(a, "Escape");
  EXPECT_TRUE(a.until(kGrid + ".querySelectorAll('[aria-selected=true]').length === 0"));
  a.js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: true})); return true;");
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=selection-count]')?.innerText === '60 selected'"));
}

TEST_F(Views, DialogKeepsTabInsideAndGivesTheFocusBack) {
  Program& a = *app;
  a.js(kGrid + ".focus(); return true;");
  ASSERT_TRUE(a.until("document.activeElement?.dataset.index === '0'"));
  key(a, "ArrowRight");
  ASSERT_TRUE(a.present("[data-testid=add-to-album]"));
  // The selection bar's button opens the album picker, as a keyboard user would.
  a.js("const b = document.querySelector('[data-testid=add-to-album]'); b.focus(); b.click(); return true;");
  ASSERT_TRUE(a.present("[data-testid=album-picker]"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=album-picker]').contains(document.activeElement)"));
  auto inside = [&] { return a.js("return document.querySelector('[data-testid=album-picker]').contains(document.activeElement);"); };
  // Tab goes round the dialog's controls (the name field, then Cancel: the
  // create button waits for a name) and never leaves it.
  std::vector<std::string> walk;
  for (int i = 0; i < 4; ++i) {
    key(a, "Tab");
    EXPECT_EQ(inside(), true) << "Tab " << i << " left the dialog for " << focused(a);
    walk.push_back(focused(a));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"album-picker-name", "Cancel", "album-picker-name", "Cancel"}));
  key(a, "Tab", true);
  EXPECT_EQ(focused(a), "album-picker-name");
  key(a, "Tab", true);
  EXPECT_EQ(focused(a), "Cancel");
  view_shot(a, "views-03-dialog-focus-trapped");
  // Escape closes it; the button that opened it has the focus again.
  key(a, "Escape");
  ASSERT_TRUE(a.until("!document.querySelector('[data-testid=album-picker]')"));
  EXPECT_TRUE(a.until("document.activeElement?.dataset.testid === 'add-to-album'")) << focused(a);

  // The shortcut map opened from the grid: Tab stays on its one control, and
  // Escape gives the focus back to the grid's cell.
  a.js(kGrid + ".querySelector('[data-index=\"1\"]').focus(); return true;");
  ASSERT_TRUE(a.until("document.activeElement?.dataset.index === '1'"));
  key(a, "?");
  ASSERT_TRUE(a.present("[data-testid=shortcut-map]"));
  key(a, "Tab");
  key(a, "Tab");
  EXPECT_EQ(a.js("return document.querySelector('[data-testid=shortcut-map]').contains(document.activeElement);"), true);
  view_shot(a, "views-04-shortcut-map");
  key(a, "Escape");
  ASSERT_TRUE(a.until("!document.querySelector('[data-testid=shortcut-map]')"));
  EXPECT_TRUE(a.until("document.activeElement?.dataset.index === '1'")) << focused(a);
}

TEST_F(Views, SettingsAreOneSectionEach) {
  Program& a = *app;
  a.click("[data-nav=settings]");
  ASSERT_TRUE(a.present("[data-testid=settings]"));
  auto sections = a.js(R"(return [...document.querySelectorAll('[data-testid=settings] > [data-section]')]
                          .map(s => [s.dataset.testid, s.querySelector('h2').innerText.trim()]);)");
  EXPECT_EQ(sections, json::parse(R"([["appearance-settings", "APPEARANCE"], ["performance-settings", "PERFORMANCE"],
                                      ["library-settings", "LIBRARY"], ["analysis-settings", "ANALYSIS"],
                                      ["map-settings", "MAP"],
                                      ["privacy-settings", "PRIVACY"], ["about-settings", "ABOUT"]])"))
      << sections;
  // Each section's rows still work: the theme, the library's folder, the thumbnails' status.
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=library-settings]').innerText.includes(" +
                      json(f.library().string()).dump() + ")"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=thumb-storage-status]')?.dataset.volume === 'local'"));
  a.click("[data-theme-mode=dark]");
  EXPECT_TRUE(a.until("document.documentElement.classList.contains('dark')"));
  EXPECT_TRUE(a.until("document.querySelector('[data-theme-mode=dark]').getAttribute('aria-checked') === 'true'"));
  a.js("return new Promise(r => setTimeout(() => r(true), 300));");  // the buttons' colour transition
  a.shot("views-05-settings-sections");
  a.click("[data-theme-mode=light]");
  EXPECT_TRUE(a.until("!document.documentElement.classList.contains('dark')"));
}

// One program's id of the asset with `filename`.
std::string id_of(Program& p, const std::string& filename) {
  auto r = p.js("return (async () => { const b = window.__VORNELIC__; const name = " + json(filename).dump() + ";"
                "for (const r of (await b.invoke('library_assets_page', {cursor: null, limit: 1000})).rows)"
                "  if ((await b.invoke('library_asset_view', {id: r.id})).filename === name) return r.id;"
                "return ''; })();");
  return r.is_string() ? r.get<std::string>() : "";
}

// The program that opens `library` in a home of its own (another computer).
::testing::AssertionResult open_from_welcome(Program& p, const fs::path& library) {
  if (!p.started()) return ::testing::AssertionFailure() << p.error();
  if (!p.present("[data-testid=welcome]")) return ::testing::AssertionFailure() << "no welcome";
  p.click("[data-testid=open-expand]");
  if (!p.present("#open-path")) return ::testing::AssertionFailure() << "no open field";
  p.type("#open-path", library.string());
  p.click("[data-testid=open-library]");
  return main_ready(p, seconds(60));
}

TEST(ViewsTwoInstances, AnotherComputersChangeReloadsTheGridInPlace) {
  E2EHome home_a;
  const fs::path lib = home_a / "Shared Library";
  {
    Program first;
    if (!first.started()) GTEST_SKIP() << first.error();
    auto made = first.invoke("library_create", {{"path", lib.string()}});
    ASSERT_TRUE(made["ok"].get<bool>()) << made;
    first.quit();
  }
  // Pictures in the folder, each its own content, that both computers index.
  constexpr int kShared = 48;
  fs::create_directories(lib / "2024-06-01 Beach");
  for (int i = 0; i < kShared; ++i)
    run_capture({"convert", "-size", "240x160", "xc:rgb(" + std::to_string(40 + i * 4) + ",90," + std::to_string(200 - i * 3) + ")",
                 (lib / "2024-06-01 Beach" / ("p" + std::to_string(100 + i) + ".jpg")).string()});
  Program a;
  ASSERT_TRUE(main_ready(a, seconds(60)));
  ASSERT_TRUE(wait_until(seconds(90), [&] {
    return a.invoke("library_status", json::object())["value"]["stats"]["asset_count"] == kShared;
  })) << a.invoke("library_status", json::object());

  // Another computer: its own home, local data and device, the same folder.
  E2EHome home_b;
  Program b;
  ASSERT_TRUE(open_from_welcome(b, lib));
  ASSERT_TRUE(library_grid(b, kShared));
  // b's own first pass is over before the grid is set up.
  ASSERT_TRUE(b.until("!document.querySelector('[data-testid=sync-progress][data-kind=running]')", seconds(60)));
  const std::string bGrid = "document.querySelector('[data-testid=library-grid]')";
  ASSERT_TRUE(b.until(bGrid + ".scrollHeight > " + bGrid + ".clientHeight + 200")) << "the grid does not scroll";

  // b scrolled down, two photos selected there, the context menu open on them.
  auto set_up = b.js(R"(
    const g = document.querySelector('[data-testid=library-grid]');
    g.scrollTop = 300; g.dispatchEvent(new Event('scroll'));
    g.__kept = 'the same grid';
    return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => {
      const visible = [...g.querySelectorAll('[role=gridcell]')].filter(c => {
        const b = c.getBoundingClientRect(), v = g.getBoundingClientRect();
        return b.top >= v.top && b.bottom <= v.bottom;
      });
      r({top: g.scrollTop, ids: visible.slice(0, 2).map(c => c.dataset.asset)});
    })));)");
  ASSERT_EQ(set_up["ids"].size(), 2u) << set_up;
  const int top = set_up["top"].get<int>();
  ASSERT_GT(top, 0) << set_up;
  const std::string first = set_up["ids"][0], second = set_up["ids"][1];
  auto cell = [&](const std::string& id) { return "[data-testid=library-grid] [data-asset='" + id + "']"; };
  b.click(cell(first));
  click_with(b, cell(second), "ctrlKey: true");
  b.js("const c = document.querySelector(" + json(cell(second)).dump() + "); const r = c.getBoundingClientRect();"
       "c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20}));"
       "return true;");
  ASSERT_TRUE(b.present("[data-testid=context-menu]"));
  EXPECT_TRUE(b.until(bGrid + ".querySelectorAll('[aria-selected=true]').length === 2"));
  view_shot(b, "views-06-b-before-remote-change");

  // a marks one of the photos b shows as a favourite; a picture landing in the
  // folder makes b look at the share.
  const std::string name = b.invoke("library_asset_view", {{"id", first}})["value"]["filename"];
  const std::string on_a = id_of(a, name);
  ASSERT_FALSE(on_a.empty()) << name;
  auto fav = a.invoke("library_asset_set_favorite", {{"id", on_a}, {"favorite", true}});
  ASSERT_TRUE(fav["ok"].get<bool>()) << fav;
  ASSERT_TRUE(wait_until(seconds(30), [&] {
    return a.invoke("library_sync_status", json::object())["value"]["waiting_changes"] == 0;
  })) << "a's favourite never reached the share";
  run_capture({"convert", "-size", "240x160", "xc:#2980b9", (lib / "late.jpg").string()});
  ASSERT_TRUE(b.until("!!document.querySelector(" + json(cell(first) + " .badge.fav").dump() + ")", seconds(60)))
      << b.invoke("library_sync_status", json::object());
  EXPECT_TRUE(b.until(bGrid + ".dataset.count === '" + std::to_string(kShared + 1) + "'", seconds(60)));

  // Read again in place: the same grid element at the same scroll position,
  // the same two photos selected, the menu still open.
  auto after = b.js("const g = " + bGrid + "; return {kept: g.__kept ?? null, top: g.scrollTop,"
                    "selected: [...g.querySelectorAll('[aria-selected=true]')].map(c => c.dataset.asset).sort(),"
                    "menu: !!document.querySelector('[data-testid=context-menu]'),"
                    "name: document.querySelector(" + json(cell(first)).dump() + ").getAttribute('aria-label')};");
  EXPECT_EQ(after["kept"], "the same grid") << "the grid was mounted afresh";
  EXPECT_EQ(after["top"].get<int>(), top);
  std::vector<std::string> both{first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(after["selected"], json(both));
  EXPECT_EQ(after["menu"], true);
  EXPECT_NE(after["name"].get<std::string>().find("Favorite"), std::string::npos) << after;
  view_shot(b, "views-07-b-after-remote-change");
}

}  // namespace
}  // namespace vornelic::testing
