// Actions on a selection in the real program: favourite, move to recently
// deleted, restore and delete permanently from the grids and the viewer, with
// the keyboard, the selection bar and the context menu; export of two assets
// through the desktop's folder dialog; copy and reveal. The catalog is filled
// directly between a first start that creates the library and the start that
// shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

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

// One long scenario drives the running program, and each step starts from the state the previous
// one left, so steps cannot be reordered or dropped without redoing the counts that follow.
// fill_library writes files and rows while the program is not running. After that, actions go
// through the page, and their results are checked both in the page and through a command that
// reads the asset back. Only the folder dialog lies outside the page, so it is found by window
// title and driven with simulated keys. The library grid goes 11, 10, 9, 8, then 10 after two
// restores, and the trash goes 5, 4, 3, 2, empty.
std::string find_window(const std::string& name) {
  std::string found;
  wait_until(seconds(20), [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
    // With several matching windows only the first line is kept. With none the string stays empty,
    // the wait goes on, and after the time limit the caller gets an empty string.
    std::getline(lines, found);
    return !found.empty();
  });
  return found;
}

// `path` is relative to the library root, as in `2024/IMG_2000.jpg`, so it must be joined to the
// root before use.
struct Asset {
  std::string id, path;
};

// Twelve photos and a video, newest first in the timeline; the last two photos
// were trashed two days ago.
std::vector<Asset> fill_library(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085"};
  for (int i = 0; i < 6; ++i) {
    const auto jpg = work / ("p" + std::to_string(i) + ".jpg");
    run_capture({"convert", "-size", "900x600", std::string("gradient:") + colours[i] + "-white", jpg.string()});
    // The resize fits the picture into the box and keeps its shape, so 900x600 becomes 512x341.
    run_capture({"convert", jpg.string(), "-resize", "512x512", (work / ("t" + std::to_string(i) + ".webp")).string()});
  }
  run_capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "1", "-pix_fmt",
               "yuv420p", (work / "v.mp4").string()});
  run_capture({"convert", "-size", "512x288", "xc:#333", (work / "tv.webp").string()});
  auto pool = open_catalog_file(catalog_file);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  std::vector<AssetRow> rows;
  std::vector<Asset> out;
  for (int i = 0; i < 13; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    // The hash is taken from the id, not from the file. Assets 0, 6 and 12 share one picture, and
    // hashing its bytes would give all three the same hash and thumbnail path.
    r.hash = hash::ContentHash::of_bytes(r.id);
    const bool video = i == 5;
    r.kind = video ? "video" : "photo";
    r.filename = video ? "clip.mp4" : "IMG_" + std::to_string(2000 + i) + ".jpg";
    r.original_path = "2024/" + r.filename;
    r.width = video ? 320 : 900;
    r.height = video ? 180 : 600;
    r.mime_type = video ? "video/mp4" : "image/jpeg";
    // Each asset is one day older than the one before, so while nothing is removed, grid position
    // i is assets[i]. The thirteen span twelve days inside one calendar month, which lets the
    // month step at the end find all remaining assets in a single bucket.
    r.capture_time = 1'700'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;
    r.imported_at = 1'700'000'000'000 + i;
    // Counted back from the current clock, unlike the fixed capture times, so these two are two
    // days old whenever the test runs. Adding i puts asset 12 one millisecond after asset 11.
    if (i >= 11) r.deleted_at = now - 2 * 86'400'000 + i;
    fs::create_directories(root / "2024");
    fs::copy_file(video ? work / "v.mp4" : work / ("p" + std::to_string(i % 6) + ".jpg"), root / r.original_path);
    // The path comes from the library's own function, so the thumbnail lies where that layout
    // expects it for this hash and size.
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(video ? work / "tv.webp" : work / ("t" + std::to_string(i % 6) + ".webp"), thumb);
    rows.push_back(r);
    out.push_back({r.id, r.original_path});
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  // The pool is closed before returning, so this connection is gone when the program starts on the
  // same catalog.
  pool->close();
  return out;
}

TEST(Actions, FavouriteTrashRestorePurgeExportFromGridAndViewer) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const auto assets = fill_library(f.library(), catalog, f.work);
  // A failed expectation inside the helpers does not stop the test by itself, so it is stopped
  // here before the program is started on a half-filled library.
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  // Thirteen assets less the two already trashed.
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=library-grid]')?.dataset.count === '11'"));

  // Asks the program for the asset instead of reading the page. A trashed asset still answers,
  // with its deletion time set; a purged one answers null.
  auto view = [&](const std::string& id) { return app.invoke("library_asset_view", {{"id", id}})["value"]; };
  // Selects by position, not by asset, so the same index means another asset after each removal.
  // The selector uses single quotes inside, so scripts wrap it in double quotes.
  auto tile = [&](int i) { return "[data-testid=library-grid] .tile[data-index='" + std::to_string(i) + "']"; };
  auto key = [&](const std::string& k, bool ctrl = false) { press_key(app, k, ctrl); };
  auto grid_ids = [&](const std::string& testid) {
    return app.js("return [...document.querySelectorAll('[data-testid=" + testid +
                  "] .tile')].map(t => t.dataset.asset);");
  };

  // Favourite from the selection bar: the heart shows, the catalog has it.
  app.click(tile(0));
  ASSERT_TRUE(app.present("[data-testid=library-grid-selection] [data-action=favorite]"));
  decoded_shot(app, "actions-01-selected");
  app.click("[data-testid=library-grid-selection] [data-action=favorite]");
  EXPECT_TRUE(app.until("!!document.querySelector(\"" + tile(0) + " .badge.fav\")"));
  EXPECT_EQ(view(assets[0].id)["favorite"], true);

  // Delete on the keyboard moves the focused selection to recently deleted.
  key("ArrowRight");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=selection-count]')?.innerText === '1 selected'"));
  key("Delete");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-grid]').dataset.count === '10'"));
  EXPECT_FALSE(view(assets[1].id)["deleted_at_unix_ms"].is_null());

  // The context menu of a tile.
  app.js("document.querySelector(\"" + tile(1) +
         "\").dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 400, clientY: 300})); return true;");
  ASSERT_TRUE(app.present("[data-testid=context-menu] [data-action=trash]"));
  decoded_shot(app, "actions-02-context-menu");
  app.click("[data-testid=context-menu] [data-action=trash]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-grid]').dataset.count === '9'"));
  // With assets[1] gone, tile 1 was assets[2] when the menu opened.
  EXPECT_FALSE(view(assets[2].id)["deleted_at_unix_ms"].is_null());

  // The viewer: unfavourite, then move to recently deleted, which shows the next asset.
  app.js("document.querySelector(\"" + tile(0) + "\").dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer] [data-action=unfavorite]"));
  app.click("[data-testid=viewer] [data-action=unfavorite]");
  EXPECT_TRUE(app.present("[data-testid=viewer] [data-action=favorite]"));
  EXPECT_EQ(view(assets[0].id)["favorite"], false);
  decoded_shot(app, "actions-03-viewer");
  app.click("[data-testid=viewer] [data-action=trash]");
  // Assets 1 and 2 are already trashed, so the neighbour after assets[0] is assets[3].
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + assets[3].id + "'"));
  EXPECT_FALSE(view(assets[0].id)["deleted_at_unix_ms"].is_null());
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  // Eleven less the three trashed so far: one by key, one by menu, one in the viewer.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-grid]').dataset.count === '8'"));

  // Copy and reveal answer with a toast, the reveal within its bounded wait.
  app.click(tile(0));
  app.click("[data-testid=library-grid-selection] [data-action=copy]");
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('clipboard'))"));
  app.click("[data-testid=library-grid-selection] [data-action=reveal]");
  // No file manager runs under the test's X server: a clear error, not a hang.
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => /file manager/.test(t.innerText))",
                        seconds(20)));
  decoded_shot(app, "actions-04-copy-and-reveal");

  // Export two assets into a folder chosen in the desktop's dialog.
  const fs::path out = f.dir / "Exported";
  fs::create_directories(out);
  // The plain click on tile 0 before the copy is the anchor, so a Shift click on tile 1 selects
  // both. They are assets 3 and 4 by now, both photos.
  app.js("document.querySelector(\"" + tile(1) +
         "\").dispatchEvent(new MouseEvent('click', {bubbles: true, shiftKey: true})); return true;");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=selection-count]')?.innerText === '2 selected'"));
  // Holds the ids of the grid's tiles in page order; the first two are the selected ones.
  const auto chosen = grid_ids("library-grid");
  app.click("[data-testid=library-grid-selection] [data-action=export]");
  // The name is a regular expression, and the anchors keep it from matching a longer title.
  const std::string dialog = find_window("^Export to Folder$");
  ASSERT_FALSE(dialog.empty()) << "no export dialog";
  // The keys below are sent without a window, so they go to whichever has the focus; the dialog
  // must have it first. The pauses stand in for page conditions, which cannot see into the dialog.
  xdo({"windowfocus", "--sync", dialog});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Ctrl+L opens the dialog's location entry, so the path can be typed whole.
  xdo({"key", "--clearmodifiers", "ctrl+l"});
  xdo({"type", "--delay", "20", out.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.screen_shot("actions-05-export-dialog");
  // Return goes into the typed folder; Open then chooses it.
  xdo({"key", "--clearmodifiers", "Return"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdo({"key", "--clearmodifiers", "alt+o"});
  auto dialog_open = [] { return !xdo({"search", "--onlyvisible", "--name", "^Export to Folder$"}).out.empty(); };
  // Tries again up to three times, half a second apart, and looks for the dialog just before each
  // key so that Alt+O is not sent to the main window once it has closed.
  for (int i = 0; i < 3 && dialog_open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (dialog_open()) xdo({"key", "--clearmodifiers", "alt+o"});
  }
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('2 items exported'))",
                        seconds(30)))
      << app.js("return [...document.querySelectorAll('[data-testid=toast]')].map(t => t.innerText).join(' | ');");
  app.screen_shot("actions-05b-after-dialog");
  decoded_shot(app, "actions-06-exported");
  std::vector<std::string> exported;
  for (const auto& e : fs::directory_iterator(out)) exported.push_back(e.path().filename().string());
  std::sort(exported.begin(), exported.end());
  std::vector<std::string> expected;
  // The chosen ids are mapped back to their catalog paths, and each exported file must equal its
  // original byte for byte.
  for (int i : {0, 1}) {
    const std::string id = chosen[i].get<std::string>();
    for (const auto& a : assets)
      if (a.id == id) {
        expected.push_back(fs::path(a.path).filename().string());
        EXPECT_EQ(read_text(out / fs::path(a.path).filename()), read_text(f.library() / a.path));
      }
  }
  // Directory iteration has no set order, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported, expected);

  // Recently deleted: the two from before and the three of this run.
  app.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=trash-grid-loaded]')?.dataset.done === 'true'"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid]').dataset.count === '5'"));
  auto trash_tile = [&](int i) { return "[data-testid=trash-grid] .tile[data-index='" + std::to_string(i) + "']"; };
  app.click(trash_tile(0));
  ASSERT_TRUE(app.present("[data-testid=trash-grid-selection] [data-action=restore]"));
  decoded_shot(app, "actions-07-trash-selected");
  // The id is read before the click, because afterwards index 0 belongs to another asset. Reading
  // it from the page also avoids assuming how the trash is ordered.
  std::string restored = grid_ids("trash-grid")[0].get<std::string>();
  app.click("[data-testid=trash-grid-selection] [data-action=restore]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid]').dataset.count === '4'"));
  EXPECT_TRUE(view(restored)["deleted_at_unix_ms"].is_null());

  // From the viewer: restore one, then delete the next permanently (confirmed).
  restored = grid_ids("trash-grid")[0].get<std::string>();
  app.js("document.querySelector(\"" + trash_tile(0) + "\").dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer] [data-action=restore]"));
  app.click("[data-testid=viewer] [data-action=restore]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid]').dataset.count === '3'"));
  EXPECT_TRUE(view(restored)["deleted_at_unix_ms"].is_null());
  // Restoring moved the viewer on to another trashed asset, so the one to be purged is read from
  // the viewer itself.
  const std::string purged = app.js("return document.querySelector('[data-testid=viewer]').dataset.asset;").get<std::string>();
  app.click("[data-testid=viewer] [data-action=purge]");
  ASSERT_TRUE(app.present("[data-testid=confirm-dialog]"));
  decoded_shot(app, "actions-08-viewer-purge-confirm");
  app.click("[data-testid=confirm-ok]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid]').dataset.count === '2'"));
  // The whole answer is null here, not just the deletion time: the purge removed the asset from
  // the catalog.
  EXPECT_TRUE(view(purged).is_null());
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));

  // Mod+A and Delete in recently deleted ask first; Cancel keeps everything.
  app.js("document.querySelector('[data-testid=trash-grid]').focus(); return true;");
  key("a", true);
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=selection-count]')?.innerText === '2 selected'"));
  const auto last_two = grid_ids("trash-grid");
  key("Delete");
  ASSERT_TRUE(app.present("[data-testid=confirm-dialog]"));
  EXPECT_TRUE(app.until("document.activeElement?.dataset.testid === 'confirm-cancel'"));
  decoded_shot(app, "actions-09-purge-confirm");
  app.click("[data-testid=confirm-cancel]");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=confirm-dialog]')"));
  // Data attributes are strings, hence the comparison with "2" and not a number.
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=trash-grid]').dataset.count;"), "2");
  key("Delete");
  ASSERT_TRUE(app.present("[data-testid=confirm-ok]"));
  app.click("[data-testid=confirm-ok]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=trash-grid-empty]') !== null"));
  decoded_shot(app, "actions-10-trash-empty");
  // A permanent deletion must remove both the catalog entry and the original file under the
  // library root.
  for (const auto& v : last_two) {
    EXPECT_TRUE(view(v.get<std::string>()).is_null());
    for (const auto& a : assets)
      if (a.id == v.get<std::string>()) {
        EXPECT_FALSE(fs::exists(f.library() / a.path)) << a.path;
      }
  }

  app.click("[data-nav=library]");
  // Of thirteen assets, three were purged, one from the viewer and two from the grid. The ten left
  // are the eight still in the library and the two restored.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-grid]')?.dataset.count === '10'"));
  decoded_shot(app, "actions-11-library-after");

  // Inside a month: the bucket's grid acts the same, and the months come back
  // with their new count.
  app.click("[data-mode=months]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=buckets]')?.dataset.loaded === 'true'"));
  app.click("[data-testid=buckets] .bucket-title");
  ASSERT_TRUE(app.present("[data-testid=bucket-grid] .tile"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=bucket-grid]').dataset.count === '10'"));
  const std::string in_bucket = grid_ids("bucket-grid")[0].get<std::string>();
  app.click("[data-testid=bucket-grid] .tile[data-index='0']");
  app.click("[data-testid=bucket-grid-selection] [data-action=trash]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=bucket-grid]').dataset.count === '9'"));
  EXPECT_FALSE(view(in_bucket)["deleted_at_unix_ms"].is_null());
  decoded_shot(app, "actions-12-month-trashed");
  app.click("[data-testid=bucket-back]");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=buckets]')?.dataset.loaded === 'true' && "
                        "document.querySelector('[data-testid=buckets] .bucket-title')?.innerText.includes('9')"));
}

}  // namespace
}  // namespace vornelic::testing
