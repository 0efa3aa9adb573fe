// Memories act on a selection as the library grid does, in the real program:
// one selection across the years (Ctrl, Shift, Ctrl+A), favourite from the bar,
// move to recently deleted from the context menu, with Delete and from the
// viewer, add to a new album, copy. The catalog is filled directly with photos
// taken on today's date in three earlier years.
#include <gtest/gtest.h>

#include <ctime>

#include "core/library/paths.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Noon of today's date `years_back` years ago, in local time, in Unix ms.
std::int64_t today_years_ago(int years_back) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_year -= years_back;
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}

struct Memory {
  std::string id;
  int years_back;
};

// Two photos a year ago, two three years ago, one five years ago, and one of
// another day that memories leave out.
std::vector<Memory> fill(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085"};
  const int years_back[] = {1, 1, 3, 3, 5, 2};
  auto pool = open_catalog_file(catalog_file);
  std::vector<AssetRow> rows;
  std::vector<Memory> out;
  fs::create_directories(root / "photos");
  for (int i = 0; i < 6; ++i) {
    const auto jpg = work / ("p" + std::to_string(i) + ".jpg");
    const auto webp = work / ("t" + std::to_string(i) + ".webp");
    run_capture({"convert", "-size", "600x400", std::string("gradient:") + colours[i] + "-white", jpg.string()});
    run_capture({"convert", jpg.string(), "-resize", "512x512", webp.string()});
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(3000 + i) + ".jpg";
    r.original_path = "photos/" + r.filename;
    r.width = 600;
    r.height = 400;
    r.mime_type = "image/jpeg";
    // The two of a year an hour apart; the sixth forty days earlier.
    r.capture_time = today_years_ago(years_back[i]) - (i % 2) * 3'600'000 - (i == 5 ? 40LL * 86'400'000 : 0);
    r.imported_at = 1'700'000'000'000 + i;
    fs::copy_file(jpg, root / r.original_path);
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(webp, thumb);
    rows.push_back(r);
    if (i != 5) out.push_back({r.id, years_back[i]});
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  pool->close();
  return out;
}

TEST(Memories, SelectionAcrossYearsActsLikeTheLibraryGrid) {
  E2EHome home;
  const fs::path root = home.library();
  const fs::path catalog = create_library(home);
  ASSERT_FALSE(catalog.empty());
  const auto memories = fill(root, catalog, home.work);
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=memories]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=memories]')?.dataset.loaded === 'true'"));
  ASSERT_EQ(app.js("return document.querySelector('[data-testid=memories]').dataset.count;"), "5");

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto year = [&](int back) { return std::to_string(1900 + local.tm_year - back); };
  auto tile = [&](int back, int i) {
    return "[data-testid=memories-" + year(back) + "] .tile[data-index='" + std::to_string(i) + "']";
  };
  auto key = [&](const std::string& k, bool ctrl = false) { press_key(app, k, ctrl); };
  auto selected = [&](int n) {
    return app.until("document.querySelector('[data-testid=memories-selection] [data-testid=selection-count]')?.innerText"
                     " === '" + std::to_string(n) + " selected'");
  };
  // Each memory in the grid of its year.
  for (const auto& m : memories)
    EXPECT_EQ(app.js("return !!document.querySelector(\"[data-testid=memories-" + year(m.years_back) + "] .tile[data-asset='" +
                     m.id + "']\");"),
              true)
        << m.years_back;
  auto view = [&](const std::string& id) { return app.invoke("library_asset_view", {{"id", id}})["value"]; };
  auto id_at = [&](const std::string& selector) {
    return app.js("return document.querySelector(\"" + selector + "\").dataset.asset;").get<std::string>();
  };

  // A click in one year, Ctrl+click in another: one selection of both, which
  // the bar favourites.
  app.click(tile(1, 0));
  ASSERT_TRUE(selected(1));
  const std::string a = id_at(tile(1, 0)), b = id_at(tile(3, 0));
  click_with(app, tile(3, 0), "ctrlKey: true");
  ASSERT_TRUE(selected(2));
  decoded_shot(app, "memories-01-selected-across-years");
  app.click("[data-testid=memories-selection] [data-action=favorite]");
  EXPECT_TRUE(app.until("!!document.querySelector(\"" + tile(1, 0) + " .badge.fav\") && "
                        "!!document.querySelector(\"" + tile(3, 0) + " .badge.fav\")"));
  EXPECT_EQ(view(a)["favorite"], true);
  EXPECT_EQ(view(b)["favorite"], true);

  // Shift reaches from the anchor three years ago into five years ago.
  click_with(app, tile(5, 0), "shiftKey: true");
  EXPECT_TRUE(selected(3));
  // Ctrl+A takes every year, Escape none.
  app.js("document.querySelector('[data-testid=memories-" + year(5) + "]').focus(); return true;");
  key("a", true);
  EXPECT_TRUE(selected(5));
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=memories-selection]')"));

  // The context menu of the photo five years ago moves it to recently deleted:
  // its year goes.
  const std::string five = id_at(tile(5, 0));
  app.js("document.querySelector(\"" + tile(5, 0) +
         "\").dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 500, clientY: 400})); return true;");
  ASSERT_TRUE(app.present("[data-testid=context-menu] [data-action=trash]"));
  EXPECT_TRUE(app.present("[data-testid=context-menu] [data-action=reveal]"));
  EXPECT_TRUE(app.present("[data-testid=context-menu] [data-action=export]"));
  decoded_shot(app, "memories-02-context-menu");
  app.click("[data-testid=context-menu] [data-action=trash]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=memories]').dataset.count === '4' && "
                        "!document.querySelector('[data-testid=memories-" + year(5) + "]')"));
  EXPECT_FALSE(view(five)["deleted_at_unix_ms"].is_null());

  // Delete on the keyboard, in the year three years ago.
  const std::string three = id_at(tile(3, 1));
  app.click(tile(3, 1));
  ASSERT_TRUE(selected(1));
  key("Delete");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=memories]').dataset.count === '3'"));
  EXPECT_FALSE(view(three)["deleted_at_unix_ms"].is_null());

  // Two photos into a new album named in the picker.
  app.click(tile(1, 0));
  click_with(app, tile(1, 1), "shiftKey: true");
  ASSERT_TRUE(selected(2));
  const std::string c = id_at(tile(1, 1));
  app.click("[data-testid=memories-selection] [data-testid=add-to-album]");
  ASSERT_TRUE(app.present("[data-testid=album-picker-name]"));
  app.type("[data-testid=album-picker-name]", "On this day");
  decoded_shot(app, "memories-03-album-picker");
  app.click("[data-testid=album-picker-create]");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=album-picker]')"));
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('On this day'))"));
  auto albums = app.invoke("albums_list", nlohmann::json::object())["value"];
  ASSERT_EQ(albums.size(), 1u) << albums;
  EXPECT_EQ(albums[0]["name"], "On this day");
  EXPECT_EQ(albums[0]["asset_count"], 2);

  // Copy with one selected.
  app.click(tile(3, 0));
  ASSERT_TRUE(selected(1));
  app.click("[data-testid=memories-selection] [data-action=copy]");
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('clipboard'))"));

  // The viewer: unfavourite, then move to recently deleted, which shows the
  // next memory.
  app.js("document.querySelector(\"" + tile(1, 0) + "\").dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer] [data-action=unfavorite]"));
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=viewer]').dataset.asset;"), a);
  app.click("[data-testid=viewer] [data-action=unfavorite]");
  EXPECT_TRUE(app.present("[data-testid=viewer] [data-action=favorite]"));
  EXPECT_EQ(view(a)["favorite"], false);
  decoded_shot(app, "memories-04-viewer");
  app.click("[data-testid=viewer] [data-action=trash]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + c + "'"));
  EXPECT_FALSE(view(a)["deleted_at_unix_ms"].is_null());
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=memories]').dataset.count === '2'"));
  decoded_shot(app, "memories-05-after");

  // Recently deleted holds the three.
  app.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=trash-grid-loaded]')?.dataset.done === 'true'"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid]').dataset.count === '3'"));
}

}  // namespace
}  // namespace vornelic::testing
