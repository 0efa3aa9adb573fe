// Albums in the real program: create one, add assets from a selection in the
// library grid (to it and to a new album named in the picker), change the
// album list's order, open the album, set a cover, remove a member, rename and
// delete; add to an album from the selection of every other grid (a day, the
// favourites, the recents, an album), never from the trash; with a screenshot
// of each step. The catalog is filled directly (real thumbnails made here)
// between a first start that creates the library and the start that shows it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "core/hash/content_hash.h"
#include "core/library/paths.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Eight photos of their own colour with 512-pixel thumbnails; ids in timeline order.
std::vector<std::string> fill_library(const fs::path& root, const fs::path& catalog_file) {
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085", "#d35400", "#2c3e50"};
  auto pool = open_catalog_file(catalog_file);
  std::vector<AssetRow> rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(100 + i) + ".jpg";
    r.original_path = "2021/" + r.filename;
    r.width = 900;
    r.height = 600;
    r.mime_type = "image/jpeg";
    r.size_bytes = 1000;
    r.capture_time = 1'625'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;  // newest first
    const fs::path original = root / r.original_path;
    fs::create_directories(original.parent_path());
    run_capture({"convert", "-size", "900x600", std::string("xc:") + colours[i], original.string()});
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    run_capture({"convert", original.string(), "-resize", "512x512", thumb.string()});
    rows.push_back(r);
    ids.push_back(r.id);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  pool->close();
  return ids;
}

std::string tile(const std::string& grid, int index) {
  return "[data-testid=" + grid + "] .tile[data-index=\"" + std::to_string(index) + "\"]";
}

// The names of the album tiles in the order shown.
std::vector<std::string> album_names(DrivenProgram& app) {
  auto names = app.js("return [...document.querySelectorAll('[data-testid=albums-grid] .tile')].map(t => t.dataset.name);");
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.get<std::string>());
  return out;
}

// The program answers a change before the page has shown it; wait up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

nlohmann::json albums_list(DrivenProgram& app) {
  auto r = app.invoke("albums_list", nlohmann::json::object());
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  return r["value"];
}

TEST(Albums, CreateFillOrderCoverRemoveRenameDelete) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const auto ids = fill_library(f.library(), catalog);
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));

  // No albums yet.
  app.click("[data-nav=albums]");
  ASSERT_TRUE(app.present("[data-testid=albums-empty]"));
  decoded_shot(app, "albums-01-none");

  // A new album, named in the dialog, opens empty.
  app.click("[data-testid=album-new]");
  ASSERT_TRUE(app.present("[data-testid=album-name-input]"));
  // Spaces alone are no name.
  app.type("[data-testid=album-name-input]", "   ");
  EXPECT_TRUE(app.js("return document.querySelector('[data-testid=album-dialog-confirm]').disabled;").get<bool>());
  app.type("[data-testid=album-name-input]", "  Summer Trip ");
  decoded_shot(app, "albums-02-naming");
  app.click("[data-testid=album-dialog-confirm]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=view-title]').textContent === 'Summer Trip'"));
  ASSERT_TRUE(app.present("[data-testid=album-grid-empty]"));
  auto list = albums_list(app);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0]["name"], "Summer Trip");
  const std::string trip = list[0]["id"];

  // Four assets of the library grid (a click, then a Shift click) go into it.
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.present(tile("library-grid", 3)));
  click_with(app, tile("library-grid", 0), "");
  click_with(app, tile("library-grid", 3), "shiftKey: true");
  ASSERT_TRUE(app.present("[data-testid=add-to-album]"));
  app.click("[data-testid=add-to-album]");
  ASSERT_TRUE(app.present("[data-testid=album-picker] [data-album='" + trip + "']"));
  decoded_shot(app, "albums-03-picker");
  app.click("[data-testid=album-picker] [data-album='" + trip + "']");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=album-picker]')"));
  ASSERT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.textContent.includes('Summer Trip'))",
                        seconds(10)))
      << app.js("return document.body.innerText;");
  decoded_shot(app, "albums-04-added");

  // Two others into a new album named in the picker.
  click_with(app, tile("library-grid", 5), "");
  click_with(app, tile("library-grid", 6), "ctrlKey: true");
  app.click("[data-testid=add-to-album]");
  ASSERT_TRUE(app.present("[data-testid=album-picker-name]"));
  app.type("[data-testid=album-picker-name]", "Autumn");
  app.click("[data-testid=album-picker-create]");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=album-picker]')"));
  ASSERT_TRUE(eventually([&] { return albums_list(app).size() == 2 && albums_list(app)[1]["asset_count"] == 2; }));
  list = albums_list(app);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0]["asset_count"], 4);
  EXPECT_EQ(list[1]["name"], "Autumn");

  // The albums grid: each tile shows its first asset until a cover is set.
  app.click("[data-nav=albums]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=albums-grid] .tile img').length === 2"));
  ASSERT_TRUE(app.until("[...document.querySelectorAll('[data-testid=albums-grid] .tile img')].every(i => i.complete && i.naturalWidth > 0)"));
  const std::string first_hash = hash::ContentHash::of_bytes(ids[0]).to_hex();
  EXPECT_TRUE(app.js("return document.querySelector(\"[data-album='" + trip + "'] img\").src.includes('" + first_hash + "');")
                  .get<bool>());
  EXPECT_EQ(album_names(app), (std::vector<std::string>{"Summer Trip", "Autumn"}));
  decoded_shot(app, "albums-05-grid");

  // The list's order: by name, and back to the albums' own order.
  app.choose("[data-testid=albums-sort]", "name-asc");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=albums-grid] .tile').dataset.name === 'Autumn'"));
  EXPECT_EQ(album_names(app), (std::vector<std::string>{"Autumn", "Summer Trip"}));
  decoded_shot(app, "albums-06-by-name");
  app.choose("[data-testid=albums-sort]", "custom");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=albums-grid] .tile').dataset.name === 'Summer Trip'"));

  // The album: its members in the order they were added; its count is the
  // album's own (albums_meta), asked again after each change.
  app.js("const h = window.webkit.messageHandlers.vornelic; window.__metaCalls = []; const post = h.postMessage.bind(h);"
         "h.postMessage = (text) => { const m = JSON.parse(text);"
         "  if (m.cmd === 'albums_meta') window.__metaCalls.push(m.args.id); return post(text); };"
         "return null;");
  app.click("[data-album='" + trip + "']");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=album-grid]')?.dataset.count) === 4"));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=album-count]').textContent.startsWith('4')"))
      << app.js("return document.querySelector('[data-testid=album-count]').textContent;");
  EXPECT_TRUE(app.js("return window.__metaCalls.length > 0 && window.__metaCalls.every(id => id === '" + trip + "');")
                  .get<bool>())
      << app.js("return window.__metaCalls;");
  auto shown = app.js("return [...document.querySelectorAll('[data-testid=album-grid] .tile')].map(t => t.dataset.asset);");
  EXPECT_EQ(shown, nlohmann::json(std::vector<std::string>(ids.begin(), ids.begin() + 4)));
  decoded_shot(app, "albums-07-album");

  // The third member becomes the cover.
  click_with(app, tile("album-grid", 2), "");
  ASSERT_TRUE(app.present("[data-testid=album-set-cover]"));
  app.click("[data-testid=album-set-cover]");
  EXPECT_TRUE(eventually([&] { return albums_list(app)[0]["cover_asset_id"] == ids[2]; }));
  decoded_shot(app, "albums-08-cover-set");

  // The first member leaves the album.
  click_with(app, tile("album-grid", 0), "");
  ASSERT_TRUE(app.present("[data-testid=album-remove]"));
  app.click("[data-testid=album-remove]");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=album-grid]')?.dataset.count) === 3"));
  ASSERT_TRUE(app.until("!document.querySelector(\"[data-testid=album-grid] .tile[data-asset='" + ids[0] + "']\")"));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=album-count]').textContent.startsWith('3')"));
  decoded_shot(app, "albums-09-removed");

  // Renamed: the title follows.
  app.click("[data-testid=album-rename]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=album-name-input]')?.value === 'Summer Trip'"));
  app.type("[data-testid=album-name-input]", "Summer 2021");
  app.click("[data-testid=album-dialog-confirm]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=view-title]').textContent === 'Summer 2021'"));
  decoded_shot(app, "albums-10-renamed");

  // The albums grid shows the pinned cover.
  app.click("[data-testid=album-back]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=albums-grid] .tile img').length === 2"));
  const std::string cover_hash = hash::ContentHash::of_bytes(ids[2]).to_hex();
  EXPECT_TRUE(app.until("document.querySelector(\"[data-album='" + trip + "'] img\")?.src.includes('" + cover_hash + "')"));
  decoded_shot(app, "albums-11-grid-cover");

  // Deleted, after the question; the library keeps its assets.
  app.click("[data-album='" + trip + "']");
  ASSERT_TRUE(app.present("[data-testid=album-delete]"));
  app.click("[data-testid=album-delete]");
  ASSERT_TRUE(app.present("[data-testid=album-dialog]"));
  decoded_shot(app, "albums-12-delete-question");
  app.click("[data-testid=album-dialog-confirm]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=albums-grid] .tile').length === 1"));
  EXPECT_EQ(album_names(app), std::vector<std::string>{"Autumn"});
  decoded_shot(app, "albums-13-deleted");
  auto stats = app.invoke("library_assets_page", {{"cursor", nullptr}, {"limit", nullptr}});
  EXPECT_EQ(stats["value"]["rows"].size(), 8U);
  app.quit();
}

// The ids of the selected tiles of a grid.
std::set<std::string> selected_assets(DrivenProgram& app, const std::string& grid) {
  auto ids = app.js("return [...document.querySelectorAll('[data-testid=" + grid +
                    "] .tile.selected')].map(t => t.dataset.asset);");
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(id.get<std::string>());
  return out;
}

TEST(Albums, AddToAlbumFromEveryGridWithASelection) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const auto ids = fill_library(f.library(), catalog);
  ASSERT_FALSE(HasFailure());
  {
    auto pool = open_catalog_file(catalog);
    exec_sql(*pool, "UPDATE assets SET favorite = 1 WHERE id = ?1", {ids[1]});
    // Trashed a minute ago: the trash keeps it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    exec_sql(*pool, "UPDATE assets SET deleted_at = ?2 WHERE id = ?1", {ids[7], std::to_string(now - 60'000)});
    pool->close();
  }

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto made = app.invoke("albums_create_manual", {{"name", "Picks"}});
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  const std::string picks = made["value"]["id"];

  std::set<std::string> expected;
  // Selects tiles of `grid` (a click, then Ctrl clicks) and adds them to Picks.
  auto add_from = [&](const std::string& grid, std::vector<int> tiles, const std::string& shot) {
    ASSERT_TRUE(app.present(tile(grid, tiles.back())));
    click_with(app, tile(grid, tiles[0]), "");
    for (std::size_t i = 1; i < tiles.size(); ++i) click_with(app, tile(grid, tiles[i]), "ctrlKey: true");
    const auto chosen = selected_assets(app, grid);
    ASSERT_EQ(chosen.size(), tiles.size());
    expected.insert(chosen.begin(), chosen.end());
    ASSERT_TRUE(app.present("[data-testid=add-to-album]"));
    app.click("[data-testid=add-to-album]");
    ASSERT_TRUE(app.present("[data-testid=album-picker] [data-album='" + picks + "']"));
    decoded_shot(app, shot);
    app.click("[data-testid=album-picker] [data-album='" + picks + "']");
    ASSERT_TRUE(app.until("!document.querySelector('[data-testid=album-picker]')"));
    ASSERT_TRUE(eventually([&] { return albums_list(app)[0]["asset_count"] == expected.size(); }))
        << grid << ": " << albums_list(app);
  };

  // A day of the library's days grid.
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=days]"));
  app.click("[data-mode=days]");
  ASSERT_TRUE(app.present("[data-testid=buckets] .bucket-title"));
  app.click("[data-testid=buckets] .bucket-title");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=bucket-grid-loaded]')?.dataset.done === 'true'"));
  add_from("bucket-grid", {0}, "albums-add-01-from-a-day");
  if (HasFatalFailure()) return;
  app.click("[data-mode=all]");

  // The favourites.
  app.click("[data-nav=favorites]");
  add_from("favorites-grid", {0}, "albums-add-02-from-favourites");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(expected.contains(ids[1]));

  // The recents, two of them.
  app.click("[data-nav=recents]");
  add_from("recents-grid", {2, 4}, "albums-add-03-from-recents");
  if (HasFatalFailure()) return;

  // From the album's own grid into a new album named in the picker.
  app.click("[data-nav=albums]");
  ASSERT_TRUE(app.present("[data-album='" + picks + "']"));
  app.click("[data-album='" + picks + "']");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=album-grid]')?.dataset.count) === " +
                        std::to_string(expected.size())));
  click_with(app, tile("album-grid", 0), "");
  const auto from_album = selected_assets(app, "album-grid");
  ASSERT_EQ(from_album.size(), 1U);
  app.click("[data-testid=add-to-album]");
  ASSERT_TRUE(app.present("[data-testid=album-picker-name]"));
  app.type("[data-testid=album-picker-name]", "Best of Picks");
  app.click("[data-testid=album-picker-create]");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=album-picker]')"));
  ASSERT_TRUE(eventually([&] { return albums_list(app).size() == 2 && albums_list(app)[1]["asset_count"] == 1; }));
  decoded_shot(app, "albums-add-04-from-an-album");

  // The trash has its own actions and no album.
  app.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(app.present(tile("trash-grid", 0)));
  click_with(app, tile("trash-grid", 0), "");
  ASSERT_TRUE(app.present("[data-testid=trash-grid-selection]"));
  EXPECT_FALSE(app.present("[data-testid=add-to-album]", seconds(1)));
  decoded_shot(app, "albums-add-05-not-from-the-trash");

  auto members = app.invoke("albums_assets_page", {{"albumId", picks}, {"cursor", nullptr}, {"limit", nullptr}});
  ASSERT_TRUE(members["ok"].get<bool>()) << members;
  std::set<std::string> in_album;
  for (const auto& row : members["value"]["rows"]) in_album.insert(row["id"].get<std::string>());
  EXPECT_EQ(in_album, expected);
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
