// Browsing a library of a few hundred assets in the real program: the grid in
// every mode, paging by scrolling, memories, recents, the trash and the viewer.
// The catalog is filled directly (with real image files and thumbnails made
// here) between a first start that creates the library and the start that
// shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include "core/library/initialize.h"
#include "core/library/paths.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kAssets = 320;
constexpr std::int64_t kDay = 86'400'000;

struct Filled {
  std::vector<std::string> timeline;  // live ids in timeline order
  std::vector<int> local_year;        // of each timeline entry (0 when undated)
  std::size_t trashed = 0;
  std::size_t memories = 0;
  std::string video;
};

// Six photos of different colours, their 512-pixel WebP thumbnails and one short
// video, copied under as many names as there are assets.
Filled fill_library(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  const char* colours[] = {"#c0392b", "#27ae60", "#2980b9", "#f39c12", "#8e44ad", "#16a085"};
  for (int i = 0; i < 6; ++i) {
    const auto jpg = work / ("p" + std::to_string(i) + ".jpg");
    const std::string x = std::to_string(150 + i * 160);
    run_capture({"convert", "-size", "1200x800", std::string("gradient:") + colours[i] + "-white", "-fill", "black", "-draw",
                 "circle " + x + ",400 " + x + ",330", jpg.string()});
    run_capture({"convert", jpg.string(), "-resize", "512x512", (work / ("t" + std::to_string(i) + ".webp")).string()});
  }
  run_capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2", "-pix_fmt",
               "yuv420p", (work / "v.mp4").string()});
  run_capture({"convert", "-size", "512x288", "xc:#333", (work / "tv.webp").string()});

  auto pool = open_catalog_file(catalog_file);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::vector<AssetRow> rows;
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> order;
  Filled out;
  const std::int64_t base = 1'577'880'000'000;  // 2020-01-01
  for (int i = 0; i < kAssets; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    const bool video = i == 3;
    r.kind = video ? "video" : "photo";
    r.filename = video ? "clip.mp4" : "IMG_" + std::to_string(1000 + i) + ".jpg";
    r.original_path = "2020/" + r.filename;
    r.width = video ? 640 : 1200;
    r.height = video ? 360 : 800;
    r.mime_type = video ? "video/mp4" : "image/jpeg";
    r.size_bytes = 12'345;
    r.imported_at = 1'700'000'000'000 + i * 1000;
    if (i % 40 == 7) {
      r.capture_time.reset();
    } else if (i % 50 == 5) {
      // Today's date in earlier years: memories.
      std::tm t = local;
      t.tm_year = 118 + (i % 3);
      t.tm_hour = 12;
      r.capture_time = static_cast<std::int64_t>(std::mktime(&t)) * 1000;
    } else {
      r.capture_time = base + static_cast<std::int64_t>(i) * 3 * kDay + (i % 7) * 3'600'000;
    }
    // Trashed two days ago: the trash reaper at start keeps them.
    if (i % 45 == 11) r.deleted_at = static_cast<std::int64_t>(now) * 1000 - 2 * kDay + i;
    r.favorite = i % 17 == 0 ? 1 : 0;
    rows.push_back(r);
    if (video) out.video = r.id;
    const fs::path original = root / "2020" / r.filename;
    fs::create_directories(original.parent_path());
    if (!fs::exists(original)) fs::copy_file(video ? work / "v.mp4" : work / ("p" + std::to_string(i % 6) + ".jpg"), original);
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(video ? work / "tv.webp" : work / ("t" + std::to_string(i % 6) + ".webp"), thumb);
    if (r.deleted_at) {
      ++out.trashed;
    } else {
      order.emplace_back(r.capture_time, r.id);
      if (r.capture_time) {
        const std::time_t secs = static_cast<std::time_t>(*r.capture_time / 1000);
        std::tm t{};
        localtime_r(&secs, &t);
        if (t.tm_mon == local.tm_mon && t.tm_mday == local.tm_mday && t.tm_year < local.tm_year) ++out.memories;
      }
    }
  }
  // Several photos share a file name: give each its own original.
  for (auto& r : rows) {
    if (r.kind == "video") continue;
    r.original_path = "2020/" + r.id + ".jpg";
    fs::copy_file(root / "2020" / r.filename, root / r.original_path, fs::copy_options::overwrite_existing);
  }
  // The shared names were only the copies' sources: a file left in the library
  // folder without a row would be indexed by the program's first folder pass.
  for (auto& r : rows)
    if (r.kind != "video") fs::remove(root / "2020" / r.filename);
  // An undated photo's file has no time the program can read either (one from
  // before 1970): a folder pass would date it by its file's time otherwise.
  for (const auto& r : rows) {
    if (r.capture_time || r.kind == "video") continue;
    const timespec times[2] = {{0, UTIME_OMIT}, {-157'766'400, 0}};  // 1965-01-01
    EXPECT_EQ(::utimensat(AT_FDCWD, (root / r.original_path).c_str(), times, 0), 0);
  }
  insert_assets(*pool, rows);
  for (const auto& r : rows) {
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    auto rel = library::library_relative_path(root, thumb);
    exec_sql(*pool, "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, ?2, 512, 341, 0)",
             {r.id, *rel});
    exec_sql(*pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)",
             {r.id, std::string(R"({"Make":"Vornelic","Model":"Test Camera E2E","FNumber":2.8,"ExposureTime":"1/250"})")});
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first != b.first) return *a.first > *b.first;
    return a.second < b.second;
  });
  for (auto& [t, id] : order) {
    out.timeline.push_back(id);
    int year = 0;
    if (t) {
      const std::time_t secs = static_cast<std::time_t>(*t / 1000);
      std::tm local_tm{};
      localtime_r(&secs, &local_tm);
      year = local_tm.tm_year + 1900;
    }
    out.local_year.push_back(year);
  }
  pool->close();
  return out;
}

// Scrolls a grid from the top to its end, collecting the rendered tiles on the
// way: the ids it holds, by index ("<gap>" where none was seen).
std::vector<std::string> collect_grid(DrivenProgram& app, const std::string& grid, const std::string& loaded) {
  auto seen = app.js(R"(
    const grid = document.querySelector('[data-testid=)" + grid + R"(]');
    const ids = [];
    const take = () => grid.querySelectorAll('.tile').forEach(t => {
      const i = Number(t.dataset.index);
      ids[i] = t.dataset.asset;
    });
    grid.scrollTop = 0;
    return new Promise(resolve => {
      let rounds = 0;
      const step = () => {
        take();
        const done = document.querySelector('[data-testid=)" + loaded + R"(]').dataset.done === 'true';
        if ((done && grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 2) || ++rounds > 400) return resolve(ids);
        grid.scrollTop += grid.clientHeight / 2;
        setTimeout(step, 60);
      };
      setTimeout(step, 60);
    });)");
  std::vector<std::string> ids;
  for (const auto& v : seen) ids.push_back(v.is_string() ? v.get<std::string>() : "<gap>");
  return ids;
}

TEST(Browse, GridModesPagingViewerMemoriesRecentsAndTrash) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const Filled filled = fill_library(f.library(), catalog, f.work);
  ASSERT_FALSE(HasFailure());

  Program app;
  // The first-start crash-report question would cover the grid's corner.
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.present("[data-testid=library-grid] .tile img"));
  // The first page holds 200; thumbnails show.
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=library-grid]').dataset.count) >= 200"));
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=library-grid] .tile img')].some(i => i.complete && i.naturalWidth > 0)"));
  decoded_shot(app, "browse-01-grid-all");

  // Scrolling to the end loads the next page; collecting the rendered tiles on
  // the way gives every live asset once, in timeline order.
  EXPECT_EQ(collect_grid(app, "library-grid", "library-grid-loaded"), filled.timeline);
  decoded_shot(app, "browse-02-grid-scrolled");
  // The grid keeps only a window of rows in the page.
  EXPECT_LT(app.js("return document.querySelectorAll('[data-testid=library-grid] .tile').length;").get<int>(),
            static_cast<int>(filled.timeline.size()));

  for (const auto& [mode, granularity] : {std::pair{"days", "day"}, std::pair{"months", "month"}, std::pair{"years", "year"}}) {
    app.click(std::string("[data-mode=") + mode + "]");
    ASSERT_TRUE(app.until(std::string("(() => { const b = document.querySelector('[data-testid=buckets]');"
                                      " return b && b.dataset.granularity === '") +
                          granularity + "' && b.dataset.loaded === 'true' && Number(b.dataset.count) > 0; })()"));
    EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=buckets] .sample img')].some(i => i.complete && i.naturalWidth > 0)"));
    decoded_shot(app, std::string("browse-03-grid-") + mode);
  }
  // The year bucket of the video opens with all its assets, in timeline order,
  // as grid records: the video has its badge.
  std::vector<std::string> year2020;
  for (std::size_t i = 0; i < filled.timeline.size(); ++i)
    if (filled.local_year[i] == 2020) year2020.push_back(filled.timeline[i]);
  ASSERT_GT(year2020.size(), 100u);
  app.click("[data-bucket='2020'] .bucket-title");
  ASSERT_TRUE(app.present("[data-testid=bucket-grid] .tile"));
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=bucket-grid-loaded]')?.dataset.done === 'true'"));
  EXPECT_EQ(collect_grid(app, "bucket-grid", "bucket-grid-loaded"), year2020);
  ASSERT_TRUE(app.until("(() => { const g = document.querySelector('[data-testid=bucket-grid]'); g.scrollTop = g.scrollHeight;"
                        " return !!g.querySelector('.tile[data-asset=\"" + filled.video + "\"] .badge.video'); })()"));
  EXPECT_EQ(app.js("return document.querySelectorAll('[data-testid=bucket-grid] .badge.video').length;"), 1);
  decoded_shot(app, "browse-04-year-bucket-video");
  app.click("[data-testid=bucket-back]");
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.present("[data-testid=library-grid] .tile"));

  // The viewer: Enter opens the focused asset, arrows step, I shows the EXIF
  // facts, Escape closes; the activity report goes busy once and idle once.
  app.js(R"(
    window.__reports = [];
    const handler = window.webkit.messageHandlers.vornelic;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      const m = JSON.parse(text);
      if (m.cmd === 'background_activity_report') window.__reports.push(m.args.busy);
      return post(text);
    };
    const grid = document.querySelector('[data-testid=library-grid]');
    grid.scrollTop = 0;
    grid.focus();
    return true;)");
  auto key = [&](const std::string& k, bool ctrl = false) { press_key(app, k, ctrl); };
  key("Enter");
  ASSERT_TRUE(app.present("[data-testid=viewer]"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[0] + "'"));
  EXPECT_TRUE(app.until("(() => { const i = document.querySelector('[data-testid=viewer-image]'); return i && i.complete && i.naturalWidth === 1200; })()"));
  key("ArrowRight");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[1] + "'"));
  key("ArrowLeft");
  key("ArrowRight");
  key("ArrowRight");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[2] + "'"));
  // The label gives the shown scale: the fitted one, then a quarter more.
  ASSERT_TRUE(app.until("(() => { const z = document.querySelector('[data-testid=viewer-zoom]');"
                        " return z.dataset.fit === 'true' && z.innerText !== ''; })()"));
  const std::string fitted = app.js("return document.querySelector('[data-testid=viewer-zoom]').innerText;");
  const int fitted_percent = std::stoi(fitted);
  EXPECT_GT(fitted_percent, 0);
  EXPECT_LE(fitted_percent, 100);
  key("=", true);
  EXPECT_TRUE(app.until("(() => { const z = document.querySelector('[data-testid=viewer-zoom]');"
                        "return z.dataset.fit === 'false' && Math.abs(parseInt(z.innerText) - " +
                        std::to_string(fitted_percent) + " * 1.25) <= 1; })()"))
      << app.js("return document.querySelector('[data-testid=viewer-zoom]').innerText;");
  key("0", true);
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer-zoom]').innerText === '" + fitted + "'"));
  key("i");
  ASSERT_TRUE(app.present("[data-testid=viewer-facts]"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer-facts]').innerText.includes('Vornelic Test Camera E2E')"));
  EXPECT_TRUE(app.present("[data-testid=viewer-exif]"));
  EXPECT_TRUE(app.until("(() => { const i = document.querySelector('[data-testid=viewer-image]'); return i && i.complete && i.naturalWidth > 0; })()"));
  decoded_shot(app, "browse-05-viewer-info");
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  EXPECT_TRUE(app.until("window.__reports.length === 2"));
  EXPECT_EQ(app.js("return window.__reports;"), nlohmann::json::parse("[true, false]"));

  // Past the last asset of the loaded pages the viewer asks for the next page
  // and goes on; the grid underneath keeps still meanwhile, and takes the focus
  // where the viewer closed.
  ASSERT_EQ(app.js("return Number(document.querySelector('[data-testid=library-grid]').dataset.count);"), 200);
  key("Enter");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + filled.timeline[2] + "'"));
  app.js("for (let i = 0; i < 197; i++) document.activeElement.dispatchEvent(new KeyboardEvent('keydown', "
         "{key: 'ArrowRight', bubbles: true})); return true;");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[199] + "'"));
  // The position counts against the library's total, not the pages loaded so far.
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=viewer-pos]').innerText;"),
            "200 / " + std::to_string(filled.timeline.size()));
  EXPECT_EQ(app.js("return Number(document.querySelector('[data-testid=library-grid]').dataset.count);"), 200);
  key("ArrowRight");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[200] + "'"));
  EXPECT_TRUE(app.until("(() => { const i = document.querySelector('[data-testid=viewer-image]'); return i && i.complete && i.naturalWidth > 0; })()"));
  EXPECT_GT(app.js("return Number(document.querySelector('[data-testid=library-grid]').dataset.count);").get<int>(), 200);
  decoded_shot(app, "browse-05b-viewer-next-page");
  key("ArrowLeft");
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + filled.timeline[199] + "'"));
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=library-grid] .tile.focused')?.dataset.index === '199'"));

  // The video (captured early, so near the end of the timeline) plays through
  // the asset scheme.
  ASSERT_TRUE(app.until("(() => { const g = document.querySelector('[data-testid=library-grid]');"
                        " g.scrollTop = g.scrollHeight;"
                        " return !!g.querySelector('.tile .badge.video'); })()"));
  app.js("document.querySelector('[data-testid=library-grid] .tile .badge.video').closest('.tile')"
         ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer-video]"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer-video]').readyState >= 1", seconds(30)));
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=viewer-video]').videoWidth;"), 640);
  decoded_shot(app, "browse-06-viewer-video");
  key("Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));

  app.click("[data-nav=memories]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=memories]')?.dataset.loaded === 'true'"));
  EXPECT_EQ(app.js("return Number(document.querySelector('[data-testid=memories]').dataset.count);").get<std::size_t>(),
            filled.memories);
  decoded_shot(app, "browse-07-memories");

  app.click("[data-nav=recents]");
  ASSERT_TRUE(app.present("[data-testid=recents-grid] .tile img"));
  decoded_shot(app, "browse-08-recents");

  app.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=trash-grid-loaded]')?.dataset.done === 'true'"));
  EXPECT_EQ(app.js("return Number(document.querySelector('[data-testid=trash-grid]').dataset.count);").get<std::size_t>(),
            filled.trashed);
  decoded_shot(app, "browse-09-recently-deleted");
}

}  // namespace
}  // namespace vornelic::testing
