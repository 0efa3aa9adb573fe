// Favourites, the media-type views and the search box in the real program. The
// catalog is filled directly between a first start that creates the library and
// the start that shows it: assets with real thumbnails, favourite marks, media
// types and the search documents the import writes (file name and EXIF text).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/library/paths.h"
#include "core/search/fts_writer.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct Item {
  const char* filename;
  const char* exif_text;
  bool video = false;
  bool favorite = false;
  bool deleted = false;
  const char* media_type = nullptr;
  const char* colour = "#2980b9";
};

// Index by role, so the checks below read by name.
enum : std::size_t { kBeach, kMoscow, kClipOne, kClipTwo, kShotOne, kShotTwo, kSelfie, kPlainA, kPlainB, kTrashedFav };

const Item kItems[] = {
    {"Beach_Sunset.jpg", "Canon EOS R5", false, true, false, nullptr, "#f39c12"},
    {"Прогулка по Москве.jpg", "Зенит Гелиос", false, false, false, nullptr, "#c0392b"},
    {"clip_one.mp4", "", true, false, false, nullptr, "#333333"},
    {"clip_two.mp4", "", true, false, false, nullptr, "#444444"},
    {"Screenshot 2024-05-01.png", "", false, false, false, "screenshot", "#bdc3c7"},
    {"Screenshot 2024-05-02.png", "", false, false, false, "screenshot", "#95a5a6"},
    {"selfie.jpg", "Apple iPhone", false, false, false, "selfie", "#8e44ad"},
    {"IMG_0001.jpg", "Nikon Z6", false, false, false, nullptr, "#27ae60"},
    {"IMG_0002.jpg", "Nikon Z6", false, false, false, nullptr, "#16a085"},
    {"beach-in-trash.jpg", "Canon", false, true, true, nullptr, "#d35400"},
};

std::vector<std::string> fill(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  auto pool = open_catalog_file(catalog_file);
  std::vector<std::string> ids;
  std::int64_t capture = 1'714'000'000'000;
  for (const Item& item : kItems) {
    const std::string id = Uuid::new_v4().to_string();
    ids.push_back(id);
    const auto hash = hash::ContentHash::of_bytes(id);
    const fs::path thumb_src = work / (id + ".webp");
    run_capture({"convert", "-size", "512x384", std::string("gradient:") + item.colour + "-white", thumb_src.string()});
    const std::string rel = std::string("2024/") + (item.video ? "clip-" : "") + id + (item.video ? ".mp4" : ".jpg");
    fs::create_directories(root / "2024");
    run_capture({"convert", thumb_src.string(), (root / (id + ".jpg")).string()});
    fs::rename(root / (id + ".jpg"), root / rel);
    const fs::path thumb = library::thumbnail_path(root, hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(thumb_src, thumb);

    AssetRow r;
    r.id = id;
    r.hash = hash;
    r.kind = item.video ? "video" : "photo";
    r.filename = item.filename;
    r.original_path = rel;
    r.width = 1024;
    r.height = 768;
    r.mime_type = item.video ? "video/mp4" : "image/jpeg";
    r.capture_time = capture -= 86'400'000;
    r.favorite = item.favorite ? 1 : 0;
    if (item.deleted) r.deleted_at = 1'900'000'000'000;  // in the trash, not yet due for the reaper
    insert_asset(*pool, r);
    insert_thumb_rows(*pool, root, std::span(&r, 1), 384);
    if (item.media_type)
      exec_sql(*pool, "INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)", {id, std::string(item.media_type)});
    auto conn = pool->acquire();
    EXPECT_TRUE(conn);
    auto written = search::fts_writer::write_row(**conn, *Uuid::parse(id), {.filename = item.filename, .exif_text = item.exif_text});
    EXPECT_TRUE(written) << written.error().display();
  }
  pool->close();
  return ids;
}

// The asset ids of the grid's tiles once its pages are all loaded.
std::set<std::string> grid_ids(DrivenProgram& app, const std::string& testid) {
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=" + testid + "-loaded]')?.dataset.done === 'true'"));
  std::set<std::string> out;
  for (const auto& v : app.js("return [...document.querySelectorAll('[data-testid=" + testid +
                              "] .tile')].map(t => t.dataset.asset);"))
    out.insert(v.get<std::string>());
  return out;
}

std::set<std::string> of(const std::vector<std::string>& ids, std::initializer_list<std::size_t> which) {
  std::set<std::string> out;
  for (auto i : which) out.insert(ids[i]);
  return out;
}

// A key as the page sees it, sent to the focused element.
void key(DrivenProgram& app, const std::string& k, bool ctrl = false) {
  app.js("(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: '" + k +
         "', ctrlKey: " + (ctrl ? "true" : "false") + ", bubbles: true, cancelable: true})); return true;");
}

// The photo results' asset ids in their order.
std::vector<std::string> photo_results(DrivenProgram& app) {
  std::vector<std::string> out;
  for (const auto& v :
       app.js("return [...document.querySelectorAll('[data-testid=search-photo]')].map(e => e.dataset.id);"))
    out.push_back(v.get<std::string>());
  return out;
}

bool search_for(DrivenProgram& app, const std::string& text, const std::string& first_id) {
  app.type("[data-testid=search-input]", text);
  return app.until("(() => { const p = document.querySelector('[data-testid=search-photo]'); return p && p.dataset.id === '" +
                   first_id + "'; })()");
}

TEST(SearchViews, FavouritesMediaTypesAndTheSearchBox) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const std::vector<std::string> ids = fill(f.library(), catalog, f.work);
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));

  // Two more favourites through the program's own command, one of them marked
  // and unmarked again on the way.
  for (auto [which, value] : {std::pair{kMoscow, true}, {kClipTwo, true}, {kSelfie, true}, {kSelfie, false}}) {
    auto set = app.invoke("library_asset_set_favorite", {{"id", ids[which]}, {"favorite", value}});
    ASSERT_TRUE(set["ok"].get<bool>()) << set;
  }

  // Favourites: the three live favourites, never the one in the trash.
  app.click("[data-nav=favorites]");
  ASSERT_TRUE(app.present("[data-testid=favorites-grid] .tile img"));
  EXPECT_EQ(grid_ids(app, "favorites-grid"), of(ids, {kBeach, kMoscow, kClipTwo}));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=favorites-grid-count]')?.dataset.count === '3'"));
  decoded_shot(app, "search-01-favorites");

  // Media types through their rules: videos by kind, the others by label.
  struct View {
    const char* key;
    std::set<std::string> expected;
  };
  const View views[] = {
      {"videos", of(ids, {kClipOne, kClipTwo})},
      {"screenshots", of(ids, {kShotOne, kShotTwo})},
      {"selfies", of(ids, {kSelfie})},
      {"panoramas", {}},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.key);
    if (!app.present(std::string("[data-media-type=") + v.key + "]", seconds(2))) app.click(".group-head");
    app.click(std::string("[data-media-type=") + v.key + "]");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=media-type-grid-count]')?.dataset.count === '" +
                          std::to_string(v.expected.size()) + "'"));
    EXPECT_EQ(grid_ids(app, "media-type-grid"), v.expected);
    if (v.expected.empty()) {
      EXPECT_TRUE(app.present("[data-testid=media-type-grid-empty]", seconds(5)));
    }
    decoded_shot(app, std::string("search-02-media-") + v.key);
  }

  // Ctrl+F opens the search box with the focus in its field.
  app.click("[data-nav=library]");
  key(app, "f", true);
  ASSERT_TRUE(app.present("[data-testid=search-input]"));
  EXPECT_TRUE(app.until("document.activeElement?.dataset.testid === 'search-input'"));

  // A word of the file name and one of the EXIF text, in English and Russian,
  // in any letter case; the asset in the trash is never found.
  struct Query {
    const char* text;
    std::size_t first;
  };
  const Query queries[] = {
      {"sunset", kBeach}, {"CANON", kBeach}, {"москве", kMoscow}, {"ЗЕНИТ", kMoscow}, {"Гели", kMoscow},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.text);
    ASSERT_TRUE(search_for(app, q.text, ids[q.first])) << app.js("return document.body.innerText;");
    EXPECT_EQ(photo_results(app), std::vector<std::string>{ids[q.first]});
  }
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=search-photo-name]')].some(e => e.textContent === "
                        "'Прогулка по Москве.jpg')"));
  decoded_shot(app, "search-03-russian-exif-word");
  ASSERT_TRUE(search_for(app, "canon", ids[kBeach]));
  decoded_shot(app, "search-04-english-exif-word");

  // Nothing found says so.
  app.type("[data-testid=search-input]", "zzzz");
  EXPECT_TRUE(app.present("[data-testid=search-empty]"));

  // Up and Down move through the results, Enter opens the photo in the viewer,
  // Escape closes the viewer and then the search.
  app.type("[data-testid=search-input]", "nikon");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 2"));
  const auto nikons = photo_results(app);
  app.click("[data-testid=search-input]");
  key(app, "ArrowDown");
  key(app, "ArrowDown");
  key(app, "ArrowDown");  // stops at the last result
  key(app, "ArrowUp");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=search-photo][data-active=true]')?.dataset.id === '" +
                        nikons[0] + "'"));
  key(app, "ArrowDown");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=search-photo][data-active=true]')?.dataset.id === '" +
                        nikons[1] + "'"));
  decoded_shot(app, "search-05-keyboard");
  key(app, "Enter");
  ASSERT_TRUE(app.present("[data-testid=viewer]"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + nikons[1] + "'"));
  decoded_shot(app, "search-06-viewer");
  key(app, "Escape");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  EXPECT_TRUE(app.present("[data-testid=search-view]", seconds(2)));
  key(app, "Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=search-view]')"));
  EXPECT_TRUE(app.present("[data-testid=library-grid]"));
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
