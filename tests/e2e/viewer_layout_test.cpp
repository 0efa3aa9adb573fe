// The viewer and the views as a new user meets them, in the real program: a
// photo of every shape and a turned phone video shown whole above the toolbar
// at two window sizes, the toolbar on one line in every language with the real
// fitted zoom, the Info panel's common fields; the views' true totals kept
// current, the empty library saying how to fill it, the sidebar's names on
// one line, the grid using the whole width and holding still when a selection
// bar appears.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/wait.h"

#include "core/library/paths.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kLocales[] = {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"};

// Resizes the main window (Xvfb has no window manager to do it).
::testing::AssertionResult window_size(DrivenProgram& app, int width, int height) {
  std::vector<std::string> windows;
  wait_until(seconds(20), [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", "^Vornelic$"}).out);
    for (std::string w; std::getline(lines, w);) windows.push_back(w);
    return !windows.empty();
  });
  if (windows.empty()) return ::testing::AssertionFailure() << "no window to resize";
  for (const auto& w : windows) xdo({"windowsize", w, std::to_string(width), std::to_string(height)});
  if (!app.until("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)))
    return ::testing::AssertionFailure() << app.js("return [innerWidth, innerHeight];");
  return ::testing::AssertionSuccess();
}

void settle(DrivenProgram& app) {
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
}

// The library's grid of every asset, `count` loaded.
::testing::AssertionResult all_grid(DrivenProgram& app, int count) {
  app.click("[data-nav=library]");
  if (!app.present("[data-mode=all]")) return ::testing::AssertionFailure() << "no grid modes";
  app.click("[data-mode=all]");
  if (!app.until("document.querySelector('[data-testid=library-grid]')?.dataset.count === '" + std::to_string(count) + "'",
                 seconds(60)))
    return ::testing::AssertionFailure() << app.js("return document.body.innerText;");
  return ::testing::AssertionSuccess();
}

// The viewer opened on the grid's first cell.
::testing::AssertionResult open_viewer(DrivenProgram& app) {
  app.js("document.querySelector('[data-testid=library-grid] [data-index=\"0\"]')"
         ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  if (!app.present("[data-testid=viewer]")) return ::testing::AssertionFailure() << "no viewer";
  return ::testing::AssertionSuccess();
}

// The shown photo decoded or the shown video's size known.
const char* kMediaReady = R"((() => {
  const i = document.querySelector('[data-testid=viewer-image]');
  if (i) return i.complete && i.naturalWidth > 0 && document.querySelector('[data-testid=viewer-name]').innerText !== '';
  const v = document.querySelector('[data-testid=viewer-video]');
  return !!v && v.readyState >= 1;
})())";

// Where the shown photo or video lies against the stage, the toolbar and the
// window, and what the zoom label says against the fitted scale.
const char* kPlacement = R"(
  const box = (e) => { const r = e.getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; };
  const v = document.querySelector('[data-testid=viewer]');
  const img = v.querySelector('[data-testid=viewer-image]');
  const video = v.querySelector('[data-testid=viewer-video]');
  const m = img ?? video;
  const stage = box(v.querySelector('[data-testid=viewer-stage]'));
  const nw = img ? img.naturalWidth : video.videoWidth, nh = img ? img.naturalHeight : video.videoHeight;
  const e = box(m);
  // The picture object-fit draws in the element's box.
  const s = Math.min(img ? 1 : Infinity, (e.r - e.l) / nw, (e.b - e.t) / nh);
  const w = nw * s, h = nh * s;
  const drawn = {l: e.l + (e.r - e.l - w) / 2, t: e.t + (e.b - e.t - h) / 2, r: e.l + (e.r - e.l + w) / 2, b: e.t + (e.b - e.t + h) / 2};
  return {name: v.querySelector('[data-testid=viewer-name]').innerText, kind: img ? 'photo' : 'video',
          natural: [nw, nh], element: e, drawn, stage, bar: box(v.querySelector('[data-testid=viewer-bar]')),
          window: [innerWidth, innerHeight], zoom: v.querySelector('[data-testid=viewer-zoom]').innerText,
          fitted: Math.round(s * 100) + '%', poster: video ? video.poster : null};
)";

// Whether the rectangle `inner` lies within `outer` (a pixel's rounding allowed).
bool within(const json& inner, const json& outer) {
  return inner["l"].get<double>() >= outer["l"].get<double>() - 1 && inner["t"].get<double>() >= outer["t"].get<double>() - 1 &&
         inner["r"].get<double>() <= outer["r"].get<double>() + 1 && inner["b"].get<double>() <= outer["b"].get<double>() + 1;
}

// The toolbar's pieces on one line, nothing cut that has room, nothing past its end.
const char* kToolbar = R"(
  const bar = document.querySelector('[data-testid=viewer-bar]');
  const b = bar.getBoundingClientRect(), mid = b.top + b.height / 2;
  const off = [...bar.querySelectorAll(':scope > *, .actions > button')].filter(k => {
    const r = k.getBoundingClientRect(); return Math.abs(r.top + r.height / 2 - mid) > 3 || r.right > b.right + 1; })
    .map(k => k.dataset.testid || k.dataset.action || k.className);
  const pos = document.querySelector('[data-testid=viewer-pos]'), name = document.querySelector('[data-testid=viewer-name]');
  return {off, height: Math.round(b.height), overflow: bar.scrollWidth > bar.clientWidth + 1,
          posLines: pos.getClientRects().length, posHeight: Math.round(pos.getBoundingClientRect().height),
          nameCut: name.scrollWidth > name.clientWidth + 1, pos: pos.innerText};
)";

class ViewerLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_program({"exiftool", "-ver"}).status != 0) GTEST_SKIP() << "exiftool is not installed";
    if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_FALSE(create_library(f).empty());
    const fs::path dir = f.library() / "2024-05-01 Shapes";
    fs::create_directories(dir);
    // Each photo framed in red: a cut edge shows in the screenshots.
    struct Shape {
      const char* name;
      int w, h;
      const char* date;
    };
    const Shape shapes[] = {{"Landscape 4x3.jpg", 1600, 1200, "2024:05:05 10:00:00"},
                            {"Landscape 3x2.jpg", 1800, 1200, "2024:05:04 10:00:00"},
                            {"Portrait 3x4.jpg", 1200, 1600, "2024:05:03 10:00:00"},
                            {"Portrait 2x3 tall.jpg", 1000, 1500, "2024:05:02 10:00:00"}};
    for (const auto& s : shapes) {
      const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
      const fs::path out = dir / s.name;
      run_capture({"convert", "-size", size, "gradient:#2980b9-#f39c12", "-fill", "none", "-stroke", "#e11d48",
                   "-strokewidth", "24", "-draw",
                   "rectangle 12,12 " + std::to_string(s.w - 13) + "," + std::to_string(s.h - 13), out.string()});
      run_capture({"exiftool", "-q", "-overwrite_original", std::string("-DateTimeOriginal=") + s.date, out.string()});
    }
    run_capture({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=Canon EOS 5D Mark IV",
                 "-LensModel=EF24-105mm f/4L IS USM", "-ExposureTime=1/250", "-FNumber=2.8", "-ISO=400",
                 "-FocalLength=50", "-FocalLengthIn35mmFormat=80", "-EXIF:Flash#=16", "-ColorSpace#=65535",
                 (dir / "Landscape 4x3.jpg").string()});
    // A phone video: 1280×720 frames the file says to turn upright (720×1280).
    // (ffmpeg writes the display matrix on a stream copy, not while encoding.)
    const fs::path plain = f.work / "plain.mp4";
    const auto made = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=1280x720:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-metadata", "creation_time=2024-05-01T10:00:00Z", plain.string()});
    ASSERT_EQ(made.status, 0) << made.out;
    const auto turned = run_program({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", (dir / "Phone video.mp4").string()});
    ASSERT_EQ(turned.status, 0) << turned.out;
    app = std::make_unique<Program>();
    ASSERT_TRUE(main_ready(*app, seconds(60)));
    ASSERT_TRUE(wait_until(seconds(90), [&] {
      return app->invoke("library_status", json::object())["value"]["stats"]["asset_count"] == kAssets;
    })) << app->invoke("library_status", json::object());
    ASSERT_TRUE(app->until("document.visibilityState === 'visible'", seconds(60)));
  }

  static constexpr int kAssets = 5;
  E2EHome f;
  std::unique_ptr<Program> app;
};

TEST_F(ViewerLayout, ShowsEveryShapeWholeWithTheToolbarOnOneLine) {
  Program& a = *app;
  for (auto [w, h] : {std::pair{1280, 800}, std::pair{1920, 1200}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(size);
    ASSERT_TRUE(window_size(a, w, h));
    ASSERT_TRUE(all_grid(a, kAssets));
    ASSERT_TRUE(open_viewer(a));
    std::set<std::string> seen;
    for (int i = 0; i < kAssets; ++i) {
      ASSERT_TRUE(a.until(kMediaReady, seconds(60))) << a.js("return document.querySelector('[data-testid=viewer]').innerText;");
      settle(a);
      const json at = a.js(kPlacement);
      SCOPED_TRACE(at.dump());
      const std::string name = at["name"];
      seen.insert(name);
      // Whole inside the stage, the stage above the toolbar, the toolbar in the window.
      EXPECT_TRUE(within(at["element"], at["stage"])) << name;
      EXPECT_TRUE(within(at["drawn"], at["stage"])) << name;
      EXPECT_LE(at["stage"]["b"].get<double>(), at["bar"]["t"].get<double>() + 1) << name;
      EXPECT_LE(at["bar"]["b"].get<double>(), at["window"][1].get<double>() + 1) << name;
      if (at["kind"] == "photo") {
        // Fitted (never enlarged), and the label says by how much.
        EXPECT_EQ(at["zoom"], at["fitted"]) << name;
        const double drawn_w = at["drawn"]["r"].get<double>() - at["drawn"]["l"].get<double>();
        const double stage_w = at["stage"]["r"].get<double>() - at["stage"]["l"].get<double>();
        const double drawn_h = at["drawn"]["b"].get<double>() - at["drawn"]["t"].get<double>();
        const double stage_h = at["stage"]["b"].get<double>() - at["stage"]["t"].get<double>();
        EXPECT_TRUE(drawn_w >= stage_w - 2 || drawn_h >= stage_h - 2 || at["zoom"] == "100%") << name;
      }
      const json bar = a.js(kToolbar);
      EXPECT_EQ(bar["off"], json::array()) << bar;
      EXPECT_EQ(bar["overflow"], false) << bar;
      EXPECT_EQ(bar["nameCut"], false) << bar;
      EXPECT_EQ(bar["pos"], std::to_string(i + 1) + " / " + std::to_string(kAssets));
      decoded_shot(a, "viewer-layout-" + size + "-" + fs::path(name).stem().string());
      if (at["kind"] == "video") {
        // Playing, the picture is turned upright and still fits.
        a.js("const v = document.querySelector('[data-testid=viewer-video]'); v.muted = true; v.play(); return true;");
        ASSERT_TRUE(a.until("document.querySelector('[data-testid=viewer-video]').currentTime > 0.5", seconds(30)));
        a.js("document.querySelector('[data-testid=viewer-video]').pause(); return true;");
        settle(a);
        const json playing = a.js(kPlacement);
        std::printf("video before play: %s\nvideo playing: %s\nview: %s\n", at.dump().c_str(), playing.dump().c_str(),
                    a.invoke("library_asset_view", {{"id", a.js("return document.querySelector('[data-testid=viewer]').dataset.asset;")}}).dump().c_str());
        EXPECT_LT(playing["natural"][0].get<double>(), playing["natural"][1].get<double>()) << playing;
        EXPECT_TRUE(within(playing["element"], playing["stage"])) << playing;
        EXPECT_TRUE(within(playing["drawn"], playing["stage"])) << playing;
        decoded_shot(a, "viewer-layout-" + size + "-" + fs::path(name).stem().string() + "-playing");
      }
      press_key(a, "ArrowRight");
      if (i + 1 < kAssets) {
        ASSERT_TRUE(a.until("document.querySelector('[data-testid=viewer-pos]').innerText.startsWith('" +
                            std::to_string(i + 2) + " /')"));
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAssets));
    press_key(a, "Escape");
    ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer]')"));
  }
}

TEST_F(ViewerLayout, EveryLanguageKeepsTheToolbarOnOneLineAndNamesTheInfoFields) {
  Program& a = *app;
  ASSERT_TRUE(window_size(a, 1280, 800));
  const std::map<std::string, std::string> camera{{"en", "Camera"}, {"de", "Kamera"}, {"fr", "Appareil"},
                                                  {"it", "Fotocamera"}, {"hu", "Fényképezőgép"}, {"ru", "Камера"},
                                                  {"ja", "カメラ"}, {"zh", "相机"}};
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    choose_language(a, locale);
    ASSERT_TRUE(all_grid(a, kAssets));
    ASSERT_TRUE(open_viewer(a));
    for (int i = 0; i < kAssets; ++i) {
      ASSERT_TRUE(a.until(kMediaReady, seconds(60)));
      settle(a);
      const std::string name = a.js("return document.querySelector('[data-testid=viewer-name]').innerText;");
      for (bool info : {false, true}) {
        if (info != a.js("return !!document.querySelector('[data-testid=viewer-info]');").get<bool>())
          a.click("[data-testid=viewer-info-toggle]");
        ASSERT_TRUE(a.until(std::string(info ? "" : "!") + "document.querySelector('[data-testid=viewer-info]')"));
        settle(a);
        const json bar = a.js(kToolbar);
        EXPECT_EQ(bar["off"], json::array()) << name << " info " << info << bar;
        EXPECT_EQ(bar["overflow"], false) << name << bar;
        EXPECT_EQ(bar["posLines"], 1) << bar;
        EXPECT_LT(bar["height"].get<int>(), 60) << bar;
        EXPECT_EQ(bar["nameCut"], false) << name << bar;
        // The photo stays whole beside the panel.
        const json at = a.js(kPlacement);
        EXPECT_TRUE(within(at["drawn"], at["stage"])) << at;
      }
      if (name == "Landscape 4x3.jpg") {
        // The common fields under their own names and with units; the rest folded away.
        const json fields = a.js(R"(const o = {};
          for (const dt of document.querySelectorAll('[data-testid=viewer-facts] dt[data-field]'))
            o[dt.dataset.field] = [dt.innerText, dt.nextElementSibling.innerText];
          return {fields: o, details: !!document.querySelector('[data-testid=viewer-info] details:not([open]) [data-testid=viewer-exif]'),
                  raw: document.querySelector('[data-testid=viewer-facts]').innerText.includes('ColorSpace'),
                  flash: [...document.querySelectorAll('[data-testid=viewer-exif] dt')].some(d => d.textContent === 'Flash')};)");
        EXPECT_EQ(fields["fields"]["camera"][0], camera.at(locale)) << fields;
        EXPECT_EQ(fields["fields"]["camera"][1], "Canon EOS 5D Mark IV") << fields;
        EXPECT_EQ(fields["fields"]["lens"][1], "EF24-105mm f/4L IS USM") << fields;
        EXPECT_EQ(fields["fields"]["exposure"][1], "1/250 s") << fields;
        EXPECT_EQ(fields["fields"]["aperture"][1], "ƒ/2.8") << fields;
        EXPECT_EQ(fields["fields"]["iso"][1], "400") << fields;
        EXPECT_NE(fields["fields"]["focalLength"][1].get<std::string>().find("50 mm"), std::string::npos) << fields;
        // The file's flash field (16: not fired, flash off) in words.
        EXPECT_TRUE(fields["flash"].get<bool>()) << fields;
        EXPECT_TRUE(fields["fields"].contains("flash")) << fields;
        EXPECT_EQ(fields["details"], true) << fields;
        EXPECT_EQ(fields["raw"], false) << fields;
        if (std::string(locale) == "en") {
          EXPECT_EQ(fields["fields"]["focalLength"][1], "50 mm (80 mm on 35 mm)") << fields;
          if (fields["fields"].contains("flash")) {
            EXPECT_EQ(fields["fields"]["flash"][1], "Did not fire") << fields;
          }
        }
      }
      decoded_shot(a, std::string("viewer-lang-") + locale + "-" + fs::path(name).stem().string() + "-info");
      press_key(a, "ArrowRight");
      if (i + 1 < kAssets) {
        ASSERT_TRUE(a.until("document.querySelector('[data-testid=viewer-pos]').innerText.startsWith('" +
                            std::to_string(i + 2) + " /')"));
      }
    }
    press_key(a, "Escape");
    ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer]')"));
  }
}

// Photos written straight into the catalog with their thumbnails, a day apart.
std::vector<std::string> fill_catalog(const fs::path& root, const fs::path& catalog, TempDir& work, int count) {
  const auto jpg = work / "p.jpg", thumb = work / "t.webp";
  run_capture({"convert", "-size", "600x400", "gradient:#27ae60-white", jpg.string()});
  run_capture({"convert", jpg.string(), "-resize", "512x512", thumb.string()});
  auto pool = open_catalog_file(catalog);
  std::vector<AssetRow> rows;
  std::vector<std::string> ids;
  fs::create_directories(root / "2023");
  for (int i = 0; i < count; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(5000 + i) + ".jpg";
    r.original_path = "2023/" + r.filename;
    r.width = 600;
    r.height = 400;
    r.mime_type = "image/jpeg";
    r.capture_time = 1'690'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;
    r.imported_at = 1'700'000'000'000 + i;
    fs::copy_file(jpg, root / r.original_path);
    const fs::path t = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(t.parent_path());
    fs::copy_file(thumb, t);
    rows.push_back(r);
    ids.push_back(r.id);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  pool->close();
  return ids;
}

TEST(ViewsTotals, CountsAreTheTotalAndStayCurrent) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  constexpr int kPhotos = 230;  // more than one page
  const auto ids = fill_catalog(f.library(), catalog, f.work, kPhotos);
  Program a;
  ASSERT_TRUE(main_ready(a, seconds(60)));
  ASSERT_TRUE(a.until("document.visibilityState === 'visible'", seconds(60)));
  const std::string total = std::to_string(kPhotos);

  // Recents and the library: the total before the last pages are in.
  a.click("[data-nav=recents]");
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=recents-grid]')?.dataset.count === '200'"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=recents-grid-count]')?.dataset.count === '" + total + "'"))
      << a.js("return document.querySelector('[data-testid=recents-grid-count]')?.outerHTML ?? 'none';");
  EXPECT_EQ(a.js("return document.querySelector('[data-testid=recents-grid-count]').innerText;"), total + " items");
  ASSERT_TRUE(all_grid(a, 200));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=library-grid-count]')?.dataset.count === '" + total + "'"));
  // The viewer's position counts against the same total.
  ASSERT_TRUE(open_viewer(a));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=viewer-pos]').innerText === '1 / " + total + "'"))
      << a.js("return document.querySelector('[data-testid=viewer-pos]').innerText;");
  press_key(a, "Escape");
  ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer]')"));

  // At 1920 px the columns share the whole width, and a selection bar moves nothing.
  ASSERT_TRUE(window_size(a, 1920, 1200));
  settle(a);
  const char* kStrip = R"(const g = document.querySelector('[data-testid=library-grid]');
    const right = Math.max(...[...g.querySelectorAll('[role=gridcell]')].map(c => c.getBoundingClientRect().right));
    return {strip: g.getBoundingClientRect().left + g.clientWidth - right, top: g.getBoundingClientRect().top,
            cols: Number(g.getAttribute('aria-colcount'))};)";
  const json before = a.js(kStrip);
  EXPECT_LT(before["strip"].get<double>(), 2) << before;
  a.shot("views-totals-1920-grid");
  a.click("[data-testid=library-grid] [data-index='0']");
  ASSERT_TRUE(a.present("[data-testid=library-grid-selection]"));
  settle(a);
  const json selected = a.js(kStrip);
  EXPECT_EQ(selected["top"], before["top"]) << "the selection bar moved the grid";
  a.shot("views-totals-1920-selection");
  press_key(a, "Escape");

  // Favourites: three, then one to the trash from the view itself.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a.invoke("library_asset_set_favorite", {{"id", ids[i]}, {"favorite", true}})["ok"].get<bool>());
  a.click("[data-nav=favorites]");
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=favorites-grid-count]')?.dataset.count === '3'"));
  a.click("[data-testid=favorites-grid] [data-index='0']");
  ASSERT_TRUE(a.present("[data-testid=favorites-grid-selection] [data-action=trash]"));
  a.click("[data-testid=favorites-grid-selection] [data-action=trash]");
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=favorites-grid]')?.dataset.count === '2'"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=favorites-grid-count]')?.dataset.count === '2'"))
      << a.js("return document.querySelector('[data-testid=favorites-grid-count]')?.outerHTML;");
  // And the library's total follows (at this size every page is soon in).
  a.click("[data-nav=library]");
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=library-grid-count]')?.dataset.count === '" +
                      std::to_string(kPhotos - 1) + "'"));

  // The trash: its total from the catalog while its first page is all that is in.
  const json trashed(std::vector<std::string>(ids.begin() + 3, ids.begin() + 223));
  ASSERT_TRUE(a.invoke("library_asset_soft_delete", {{"ids", trashed}})["ok"].get<bool>());
  a.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=trash-grid]')?.dataset.count === '200'"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=trash-grid-count]')?.dataset.count === '221'"))
      << a.js("return document.querySelector('[data-testid=trash-grid-count]')?.outerHTML ?? 'none';");
  a.shot("views-totals-trash");
  a.click("[data-nav=library]");

  // The sidebar's names on one line in the languages with the longest ones.
  a.js("const h = document.querySelector('.group-head'); if (h.getAttribute('aria-expanded') !== 'true') h.click(); return true;");
  ASSERT_TRUE(a.present("[data-media-type=screen_recordings]"));
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    choose_language(a, locale);
    settle(a);
    const json broken = a.js(R"(return [...document.querySelectorAll('.sidebar .item span')].filter(s => {
        const lh = parseFloat(getComputedStyle(s).lineHeight) || 16;
        return s.getBoundingClientRect().height > lh * 1.5 || s.scrollWidth > s.clientWidth + 1; }).map(s => s.innerText);)");
    EXPECT_EQ(broken, json::array()) << broken;
    a.shot(std::string("views-totals-sidebar-") + locale);
  }
}

TEST(EmptyLibrary, SaysHowToAddPhotos) {
  E2EHome f;
  ASSERT_FALSE(create_library(f).empty());
  Program a;
  ASSERT_TRUE(main_ready(a, seconds(60)));
  a.click("[data-nav=library]");
  ASSERT_TRUE(a.present("[data-mode=all]"));
  a.click("[data-mode=all]");
  ASSERT_TRUE(a.present("[data-testid=library-grid-empty]"));
  const std::string text = a.js("return document.querySelector('[data-testid=library-grid-empty]').innerText;");
  EXPECT_NE(text.find("Import"), std::string::npos) << text;
  EXPECT_NE(text.find("drop files and folders"), std::string::npos) << text;
  a.shot("views-empty-library");
  a.click("[data-mode=days]");
  ASSERT_TRUE(a.present("[data-testid=buckets-empty]"));
  EXPECT_NE(a.js("return document.querySelector('[data-testid=buckets-empty]').innerText;").get<std::string>().find(
                "drop files and folders"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelic::testing
