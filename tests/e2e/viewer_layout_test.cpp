// The viewer and the views as a new user meets them, in the real program: a
// photo of every shape and a turned phone video shown whole above the toolbar
// at two window sizes, the toolbar on one line in every language and in every
// state (text shown, subject selected), each action in it or in its menu and
// inside the window, the real fitted zoom and no other label before it, the
// Info panel's common fields; the views' true totals kept
// current, the empty library saying how to fill it, the sidebar's names on
// one line, the grid using the whole width and holding still when a selection
// bar appears.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/wait.h"

#include "core/editor/mask_file.h"
#include "core/hash/content_hash.h"
#include "core/library/paths.h"
#include "core/ocr/page_store.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// These codes go to choose_language one at a time. The language test looks each one up with
// camera.at(locale), which throws for a missing key, so a code added here needs an entry in that
// map too.
constexpr const char* kLocales[] = {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"};

// Resizes the main window (Xvfb has no window manager to do it).
::testing::AssertionResult window_size(DrivenProgram& app, int width, int height) {
  // Filled by the polling lambda below. The poll ends on the first search that finds a window, so
  // ids from several searches don't pile up here.
  std::vector<std::string> windows;
  wait_until(seconds(20), [&] {
    // The search is anchored at both ends, so a window whose title merely contains the name is not
    // resized. The output is read as one window id per line.
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", "^Vornelic$"}).out);
    for (std::string w; std::getline(lines, w);) windows.push_back(w);
    return !windows.empty();
  });
  if (windows.empty()) return ::testing::AssertionFailure() << "no window to resize";
  for (const auto& w : windows) xdo({"windowsize", w, std::to_string(width), std::to_string(height)});
  // The resize request returns before the page has taken the new size, so success waits until the
  // page itself reports exactly these inner dimensions. On failure the message shows the size it
  // did reach.
  if (!app.until("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)))
    return ::testing::AssertionFailure() << app.js("return [innerWidth, innerHeight];");
  return ::testing::AssertionSuccess();
}

// Waits for two animation frames. The first callback runs before a frame is painted and the second
// after that frame is done, so positions measured next include the layout that the last change
// caused. The script returns a promise, which app.js resolves before it returns.
void settle(DrivenProgram& app) {
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
}

// The library's grid of every asset, `count` loaded.
::testing::AssertionResult all_grid(DrivenProgram& app, int count) {
  // The count is the number of assets loaded into the grid, not the library's total: with 230
  // photos the caller passes 200, the first page. The optional chaining in the condition lets the
  // poll go on while the grid doesn't exist yet, instead of throwing.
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
  // The event is dispatched in the page, not made with the mouse, and it bubbles so that a handler
  // on an ancestor of the cell gets it too. Cell 0 must already be rendered, so callers run
  // all_grid first.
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
  // Both boxes hold l, t, r and b in window pixels, as kPlacement builds them. Each side may stick
  // out by up to one pixel: against a stage starting at 0, a left edge of -0.6 passes and one of
  // -1.4 fails.
  return inner["l"].get<double>() >= outer["l"].get<double>() - 1 && inner["t"].get<double>() >= outer["t"].get<double>() - 1 &&
         inner["r"].get<double>() <= outer["r"].get<double>() + 1 && inner["b"].get<double>() <= outer["b"].get<double>() + 1;
}

// The toolbar's pieces on one line, nothing cut that has room, nothing past its end.
const char* kToolbar = R"(
  const bar = document.querySelector('[data-testid=viewer-bar]');
  const b = bar.getBoundingClientRect(), mid = b.top + b.height / 2;
  const off = [...bar.querySelectorAll(':scope > :not([inert])')].filter(k => {
    const r = k.getBoundingClientRect(); return Math.abs(r.top + r.height / 2 - mid) > 3 || r.right > b.right + 1; })
    .map(k => k.dataset.testid || k.dataset.action || k.className);
  const pos = document.querySelector('[data-testid=viewer-pos]'), name = document.querySelector('[data-testid=viewer-name]');
  return {off, height: Math.round(b.height), overflow: bar.scrollWidth > bar.clientWidth + 1,
          posLines: pos.getClientRects().length, posHeight: Math.round(pos.getBoundingClientRect().height),
          nameCut: name.scrollWidth > name.clientWidth + 1, pos: pos.innerText};
)";

// Every control of the toolbar that shows lies inside the window, and every
// action is reachable: in the bar or in its menu (opened here and closed again).
const char* kReachable = R"(
  const bar = document.querySelector('[data-testid=viewer-bar]');
  const name = (b) => b.dataset.testid || b.dataset.action || b.getAttribute('aria-label');
  const shown = (root) => [...root.querySelectorAll('button')].filter(b => !b.closest('[inert]') && b.getClientRects().length > 0);
  const outside = (list) => list.filter(b => { const r = b.getBoundingClientRect();
    return r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1; }).map(name);
  const inBar = shown(bar);
  const more = bar.querySelector('[data-testid=viewer-more]');
  let menu = [], menuOutside = [];
  if (more) {
    more.click();
    return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => {
      const m = bar.querySelector('[data-testid=viewer-more-menu]');
      const items = m ? shown(m) : [];
      const result = {bar: inBar.map(name), outside: outside(inBar), menu: items.map(name), menuOutside: outside(items),
                      menuShown: !!m};
      more.click();
      r(result);
    })));
  }
  return {bar: inBar.map(name), outside: outside(inBar), menu, menuOutside, menuShown: false};
)";

// What the bar must offer for the shown asset.
std::set<std::string> expected_actions(bool photo, bool text, bool subject) {
  // The names are the buttons' data-testid or data-action values, in the form kReachable reports
  // them. These six, and favorite below, are expected for photos and videos alike.
  std::set<std::string> want{"viewer-close", "viewer-info-toggle", "viewer-zoom", "reveal", "export", "trash"};
  want.insert("favorite");
  // Text and subject count just for photos; for a video both flags are ignored. A photo with both
  // flags set gives 7 + 3 + 2 + 1 = 13 names, a video 7.
  if (photo) {
    want.insert({"viewer-select-subject", "viewer-edit", "copy"});
    if (subject) want.insert({"viewer-cutout-copy", "viewer-cutout-export"});
    if (text) want.insert("viewer-copy-text");
  }
  return want;
}

::testing::AssertionResult all_reachable(DrivenProgram& app, const std::set<std::string>& want) {
  // The script clicks the More button where there is one, reads the menu after two frames and
  // clicks again to close it, so the toolbar is left as it was found. Without that button the menu
  // list comes back empty.
  const json got = app.js(kReachable);
  // An action counts as reachable whether it sits in the bar or in the menu, because which ones
  // are folded away depends on the window's width and on the language.
  std::set<std::string> reachable;
  for (const auto& n : got["bar"]) reachable.insert(n.get<std::string>());
  for (const auto& n : got["menu"]) reachable.insert(n.get<std::string>());
  std::vector<std::string> lost;
  // The check goes one way: wanted names that are absent fail it, while extra buttons such as
  // viewer-more pass.
  for (const auto& w : want)
    if (!reachable.count(w)) lost.push_back(w);
  // A button that reaches past the window's edge fails the check even when its name isn't among
  // the wanted ones.
  if (!got["outside"].empty() || !got["menuOutside"].empty() || !lost.empty())
    return ::testing::AssertionFailure() << "unreachable " << json(lost) << " in " << got;
  return ::testing::AssertionSuccess();
}

// Select Subject on the shown photo (its mask is stored): the highlight shows.
::testing::AssertionResult select_subject(DrivenProgram& app) {
  // Looks inside the bar, so that the test knows whether it must open the menu before clicking.
  const char* kButton = "(document.querySelector('[data-testid=viewer-bar] [data-testid=viewer-select-subject]'))";
  const bool in_bar = app.js(std::string("return !!") + kButton + ";").get<bool>();
  if (!in_bar) {
    app.click("[data-testid=viewer-more]");
    if (!app.present("[data-testid=viewer-more-menu] [data-testid=viewer-select-subject]"))
      return ::testing::AssertionFailure() << "no Select Subject in the menu";
  }
  // One selector serves both cases: by now the button is either in the bar or in the menu that was
  // just opened.
  app.click("[data-testid=viewer-select-subject]");
  // The highlight appears after the click, once the mask has been fetched, so it gets a longer
  // wait than a plain click would need.
  if (!app.present("[data-testid=viewer-subject-highlight]", seconds(30)))
    return ::testing::AssertionFailure() << app.js("return document.body.innerText;");
  return ::testing::AssertionSuccess();
}

// Each label the zoom button shows from now on.
void watch_zoom(DrivenProgram& app) {
  // The observer is tied to the button element that exists at this moment, so this must run again
  // each time the viewer is opened. The earlier observer is disconnected first, or two of them
  // would write into the same list. Changes made within one script task are delivered together, so
  // what gets recorded is the text left standing at the end of that task.
  app.js(R"(const z = document.querySelector('[data-testid=viewer-zoom]');
    window.__zoomSeen = [];
    window.__zoomWatch?.disconnect();
    window.__zoomWatch = new MutationObserver(() => window.__zoomSeen.push(z.innerText));
    window.__zoomWatch.observe(z, {childList: true, characterData: true, subtree: true});
    return true;)");
}

// Builds a library of four photos and one video on disk, starts the program on it, and waits until
// all five are in the catalog. Masks and text pages are stored after that, because the text pages
// need the asset ids that the program has assigned.
class ViewerLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
    // rely on `app` being set.
    if (run_program({"exiftool", "-ver"}).status != 0) GTEST_SKIP() << "exiftool is not installed";
    if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
    // The library must exist before the program starts; an empty path means that creating it
    // failed.
    catalog = create_library(f);
    ASSERT_FALSE(catalog.empty());
    const fs::path dir = f.library() / "2024-05-01 Shapes";
    fs::create_directories(dir);
    // Each photo framed in red: a cut edge shows in the screenshots.
    struct Shape {
      // The file names without their extension end up in the screenshot names, and the tests
      // compare some of them literally, so a rename here must be followed there. The dates lie a
      // day apart, which gives the photos a definite order in time.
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
      // The stroke is 24 pixels wide and centred on its path, so a path 12 pixels in paints right
      // out to the edge. For a width of 1600 the path runs from 12 to 1587 and the red covers
      // columns 0 to 24 and 1575 to 1599.
      run_capture({"convert", "-size", size, "gradient:#2980b9-#f39c12", "-fill", "none", "-stroke", "#e11d48",
                   "-strokewidth", "24", "-draw",
                   "rectangle 12,12 " + std::to_string(s.w - 13) + "," + std::to_string(s.h - 13), out.string()});
      // Without -overwrite_original, exiftool would leave a second copy of each photo in the
      // library folder, next to the changed one.
      run_capture({"exiftool", "-q", "-overwrite_original", std::string("-DateTimeOriginal=") + s.date, out.string()});
    }
    // Just this photo carries camera data, so the Info panel's fields are checked on it alone. The
    // # after Flash and ColorSpace makes exiftool take the number as the raw value instead of
    // looking for a matching description.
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
    // Copying the stream leaves the stored frames at 1280×720; only the rotation note differs from
    // the plain clip. A player has to apply that note to show 720×1280.
    const auto turned = run_program({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", (dir / "Phone video.mp4").string()});
    ASSERT_EQ(turned.status, 0) << turned.out;
    // Started after the media is in place, so the program finds all five files by itself.
    app = std::make_unique<Program>();
    ASSERT_TRUE(main_ready(*app, seconds(60)));
    // The window being ready doesn't mean the files are catalogued, so the asset count is polled.
    // The reads of ids and sizes further down depend on the rows being there.
    ASSERT_TRUE(wait_until(seconds(90), [&] {
      return app->invoke("library_status", json::object())["value"]["stats"]["asset_count"] == kAssets;
    })) << app->invoke("library_status", json::object());
    // Browsers hold back animation frames in a hidden page, so settle could wait forever if the
    // tests began before the page was visible.
    ASSERT_TRUE(app->until("document.visibilityState === 'visible'", seconds(60)));
    // Every photo's subject stored as a scan leaves it, so Select Subject needs
    // no model; the two 1600-pixel photos carry recognised text.
    editor::SubjectMask mask{128, 128, std::vector<std::uint8_t>(128 * 128, 0)};
    // Marks a square in the middle: rows and columns 32 to 95 of 128, which is 64 × 64 pixels. The
    // pixels are stored row by row, so the first one set is index 32 × 128 + 32 = 4128.
    for (std::uint32_t y = 32; y < 96; ++y)
      for (std::uint32_t x = 32; x < 96; ++x) mask.pixels[y * 128 + x] = 255;
    // The masks are filed under the hash of the file's content, so this must come after the
    // exiftool edits above: any later change to a photo would give it another hash and leave its
    // mask unfound.
    for (const auto& s : shapes) {
      auto hash = hash::hash_file(dir / s.name);
      ASSERT_TRUE(hash) << hash.error().display();
      auto stored = editor::mask_file::write(f.library(), *hash, mask);
      ASSERT_TRUE(stored) << stored.error();
    }
    const json rows = app->invoke("library_assets_page", {{"cursor", nullptr}, {"limit", nullptr}})["value"]["rows"];
    auto pool = open_catalog_file(catalog);
    int pages = 0;
    for (const auto& row : rows) {
      // A width or height that isn't a number counts as 0, so such a row is passed over below
      // instead of throwing.
      const int w = row["width"].is_number() ? row["width"].get<int>() : 0;
      const int h = row["height"].is_number() ? row["height"].get<int>() : 0;
      // Picks photos by their longer side. 1600×1200 and 1200×1600 pass; 1800×1200, 1000×1500 and
      // the video don't. The language test names the same two photos when it decides where to
      // expect Copy Text.
      if (std::max(w, h) != 1600) continue;
      // One line of text, with its box given as four x, y corners clockwise from the top left:
      // (100, 100), (700, 100), (700, 180), (100, 180).
      ocr::OcrPage page{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                        {{"Vornelic text", {100, 100, 700, 100, 700, 180, 100, 180}, 0.9f}}};
      auto saved = ocr::indexer::save_ocr_page(pool, *Uuid::parse(row["id"].get<std::string>()), page, 1);
      ASSERT_TRUE(saved) << saved.error().display();
      ++pages;
    }
    pool->close();
    // If the sizes were missing or the shapes changed, fewer or more pages would be stored.
    // Stopping here shows the cause at once, instead of a missing toolbar action much later.
    ASSERT_EQ(pages, 2) << rows;
  }

  // The four entries of `shapes` plus the phone video. SetUp waits for exactly this number, and
  // the tests step through the viewer by it.
  static constexpr int kAssets = 5;
  fs::path catalog;
  // Declared before `app` on purpose to be kept so: members are destroyed in reverse order, so the
  // program goes away before the home folder it runs in.
  E2EHome f;
  std::unique_ptr<Program> app;
};

// Opens the viewer once per window size and steps through all assets with the right arrow key,
// measuring each one before moving on. The first photo in the grid's order is where each round
// starts.
TEST_F(ViewerLayout, ShowsEveryShapeWholeWithTheToolbarOnOneLine) {
  Program& a = *app;
  for (auto [w, h] : {std::pair{1280, 800}, std::pair{1920, 1200}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(size);
    ASSERT_TRUE(window_size(a, w, h));
    ASSERT_TRUE(all_grid(a, kAssets));
    ASSERT_TRUE(open_viewer(a));
    // Collects the names shown, to prove at the end that the arrow key really visited five
    // different assets and didn't show one of them twice.
    std::set<std::string> seen;
    for (int i = 0; i < kAssets; ++i) {
      if (i == 0) {
        // The zoom button must exist before watch_zoom runs, because observing a missing element
        // throws.
        ASSERT_TRUE(a.present("[data-testid=viewer-zoom]"));
      }
      // Installed before the wait for the decoded photo, so that a wrong label shown while it
      // loads is recorded. For later assets the same observer goes on and only its list is
      // emptied.
      if (i == 0) watch_zoom(a);
      // Measuring earlier would give a natural size of 0 and a meaningless scale. For a photo the
      // condition also waits for the name, which is used below.
      ASSERT_TRUE(a.until(kMediaReady, seconds(60))) << a.js("return document.querySelector('[data-testid=viewer]').innerText;");
      ASSERT_TRUE(a.until("document.querySelector('[data-testid=viewer-zoom]').innerText !== ''"));
      settle(a);
      // The script works out the picture inside the element's box, since object-fit may leave
      // empty bands there. The scale is the smaller of the two side ratios, and for a photo at
      // most 1. A 1600×1200 photo in a 1000×600 box gives min(1, 0.625, 0.5) = 0.5, so it is drawn
      // 800×600 and the label should read 50%.
      const json at = a.js(kPlacement);
      SCOPED_TRACE(at.dump());
      const std::string name = at["name"];
      seen.insert(name);
      // Whole inside the stage, the stage above the toolbar, the toolbar in the window.
      EXPECT_TRUE(within(at["element"], at["stage"])) << name;
      // Checked apart from the element, because the picture's own box can be smaller than the
      // element that holds it.
      EXPECT_TRUE(within(at["drawn"], at["stage"])) << name;
      EXPECT_LE(at["stage"]["b"].get<double>(), at["bar"]["t"].get<double>() + 1) << name;
      EXPECT_LE(at["bar"]["b"].get<double>(), at["window"][1].get<double>() + 1) << name;
      // The label is compared for photos alone; a video is checked for its place on the stage here
      // and again while playing.
      if (at["kind"] == "photo") {
        // Fitted (never enlarged), and the label says by how much.
        EXPECT_EQ(at["zoom"], at["fitted"]) << name;
        const double drawn_w = at["drawn"]["r"].get<double>() - at["drawn"]["l"].get<double>();
        const double stage_w = at["stage"]["r"].get<double>() - at["stage"]["l"].get<double>();
        const double drawn_h = at["drawn"]["b"].get<double>() - at["drawn"]["t"].get<double>();
        const double stage_h = at["stage"]["b"].get<double>() - at["stage"]["t"].get<double>();
        // A fitted photo must touch the stage in at least one direction, two pixels allowed,
        // unless it is already at its natural size. Without this a photo shown far too small would
        // pass. For example 1800×1200 in a 1280×720 stage scales by 0.6 to 1080×720, so the height
        // fills.
        EXPECT_TRUE(drawn_w >= stage_w - 2 || drawn_h >= stage_h - 2 || at["zoom"] == "100%") << name;
      }
      // Opening it (the second round from the web view's cache) showed no
      // label but the fitted one.
      const json labels = a.js("return window.__zoomSeen.filter(t => t !== '');");
      // A label that flashed up briefly, such as 100% before the fit was known, is still in the
      // list and fails here. Empty texts were filtered out, as a blank label is allowed while
      // loading.
      for (const auto& l : labels) EXPECT_EQ(l, at["zoom"]) << name << " showed " << labels;
      // A piece lands in `off` when its middle lies more than 3 pixels from the bar's middle, as
      // it would on a second line, or when it ends past the bar's right edge.
      const json bar = a.js(kToolbar);
      EXPECT_EQ(bar["off"], json::array()) << bar;
      EXPECT_EQ(bar["overflow"], false) << bar;
      EXPECT_EQ(bar["nameCut"], false) << bar;
      EXPECT_EQ(bar["pos"], std::to_string(i + 1) + " / " + std::to_string(kAssets));
      // Text is passed as false even for the two photos that have some. An extra Copy Text button
      // does no harm, since all_reachable reports missing names and not surplus ones.
      EXPECT_TRUE(all_reachable(a, expected_actions(at["kind"] == "photo", false, false)));
      decoded_shot(a, "viewer-layout-" + size + "-" + fs::path(name).stem().string());
      // One photo is enough for the editor. The script below divides the preview's width by 1600,
      // so it fits this photo's natural width and no other size.
      if (name == "Landscape 4x3.jpg") {
        // The editor on the fitted photo says by how much it is fitted too.
        press_key(a, "e");
        // Both conditions are needed: the preview may be drawn before the label has its text, and
        // an empty label would fail the comparison.
        ASSERT_TRUE(a.until("document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true' &&"
                            " document.querySelector('[data-testid=editor-zoom]').innerText !== ''", seconds(30)));
        settle(a);
        const json zoom = a.js(R"(const c = document.querySelector('[data-testid=editor-preview]');
          return {label: document.querySelector('[data-testid=editor-zoom]').innerText,
                  fitted: Math.round(c.getBoundingClientRect().width / 1600 * 100) + '%'};)");
        EXPECT_EQ(zoom["label"], zoom["fitted"]) << zoom;
        // At neither window size is there room for the full 1600×1200 under the editor's own
        // controls, so 100% would mean that the label ignores the fit.
        EXPECT_NE(zoom["label"], "100%") << zoom;
        decoded_shot(a, "viewer-layout-" + size + "-editor");
        // Escape leaves the editor and the viewer stays on the same photo, so stepping goes on
        // from here.
        press_key(a, "Escape");
        ASSERT_TRUE(a.until("!document.querySelector('[data-testid=editor]')"));
      }
      // Checked a second time while playing, because before that the element may show a still
      // picture instead of a decoded frame.
      if (at["kind"] == "video") {
        // Playing, the picture is turned upright and still fits.
        a.js("const v = document.querySelector('[data-testid=viewer-video]'); v.muted = true; v.play(); return true;");
        // Waiting past half a second makes sure that frames have really been shown. The clip was
        // muted first because browsers may refuse to start sound without a user's action, and it
        // is paused afterwards so that the two seconds don't run out before the measuring.
        ASSERT_TRUE(a.until("document.querySelector('[data-testid=viewer-video]').currentTime > 0.5", seconds(30)));
        a.js("document.querySelector('[data-testid=viewer-video]').pause(); return true;");
        settle(a);
        const json playing = a.js(kPlacement);
        std::printf("video before play: %s\nvideo playing: %s\nview: %s\n", at.dump().c_str(), playing.dump().c_str(),
                    a.invoke("library_asset_view", {{"id", a.js("return document.querySelector('[data-testid=viewer]').dataset.asset;")}}).dump().c_str());
        // The file stores 1280×720, so a width below the height proves that the turn was applied.
        EXPECT_LT(playing["natural"][0].get<double>(), playing["natural"][1].get<double>()) << playing;
        EXPECT_TRUE(within(playing["element"], playing["stage"])) << playing;
        EXPECT_TRUE(within(playing["drawn"], playing["stage"])) << playing;
        decoded_shot(a, "viewer-layout-" + size + "-" + fs::path(name).stem().string() + "-playing");
      }
      // Emptied before the key press, so that what is recorded from here belongs to the next
      // asset. Emptying it afterwards could lose the very first label, which is the one most
      // likely to be wrong.
      a.js("window.__zoomSeen = []; return true;");
      press_key(a, "ArrowRight");
      // The position tells that the next asset is shown. After the last one there is nothing to
      // wait for, and Escape follows.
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

// Runs through 8 languages, and in each through four photos with and without a selected subject
// and one video, each with the Info panel shut and open. That makes 8 × (4 × 2 + 1) × 2 = 144
// toolbar checks.
TEST_F(ViewerLayout, EveryLanguageKeepsTheToolbarOnOneLineAndNamesTheInfoFields) {
  Program& a = *app;
  ASSERT_TRUE(window_size(a, 1280, 800));
  const std::map<std::string, std::string> camera{{"en", "Camera"}, {"de", "Kamera"}, {"fr", "Appareil"},
                                                  {"it", "Fotocamera"}, {"hu", "Fényképezőgép"}, {"ru", "Камера"},
                                                  {"ja", "カメラ"}, {"zh", "相机"}};
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    // Chosen while the viewer is closed, so each round opens the viewer in the new language.
    choose_language(a, locale);
    ASSERT_TRUE(all_grid(a, kAssets));
    ASSERT_TRUE(open_viewer(a));
    for (int i = 0; i < kAssets; ++i) {
      ASSERT_TRUE(a.until(kMediaReady, seconds(60)));
      settle(a);
      const std::string name = a.js("return document.querySelector('[data-testid=viewer-name]').innerText;");
      const bool photo = a.js("return !!document.querySelector('[data-testid=viewer-image]');").get<bool>();
      // These are the two photos that SetUp stored a text page for, so Copy Text is expected on
      // them alone.
      const bool text = photo && (name.starts_with("Landscape 4x3") || name.starts_with("Portrait 3x4"));
      if (text) {
        // The text is loaded apart from the photo, so its button can come later. Where the bar is
        // too narrow the button is in the menu, so the More button is accepted instead.
        ASSERT_TRUE(a.present("[data-testid=viewer-bar] [data-testid=viewer-copy-text], [data-testid=viewer-more]"));
        settle(a);
      }
      // Plain (with its text where it has some), then with the subject selected.
      for (bool subject : photo ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        // The plain state has to come first, as nothing in this loop takes a selection away again.
        if (subject) {
          ASSERT_TRUE(select_subject(a)) << name;
        }
        for (bool info : {false, true}) {
          // The panel keeps its state from pass to pass. After the plain pass it is open, so the
          // subject pass starts by closing it, and a toggle without looking first would mix the
          // two states up.
          if (info != a.js("return !!document.querySelector('[data-testid=viewer-info]');").get<bool>())
            a.click("[data-testid=viewer-info-toggle]");
          // The prefix turns the same expression into its opposite: with info false it waits for
          // the panel to be gone.
          ASSERT_TRUE(a.until(std::string(info ? "" : "!") + "document.querySelector('[data-testid=viewer-info]')"));
          settle(a);
          SCOPED_TRACE(name + (info ? " info" : "") + (subject ? " subject" : ""));
          const json bar = a.js(kToolbar);
          EXPECT_EQ(bar["off"], json::array()) << bar;
          EXPECT_EQ(bar["overflow"], false) << bar;
          EXPECT_EQ(bar["posLines"], 1) << bar;
          // Guards against a bar that grows as a whole. Its pieces could still be centred on the
          // middle of a taller bar and so pass the `off` check.
          EXPECT_LT(bar["height"].get<int>(), 60) << bar;
          EXPECT_EQ(bar["nameCut"], false) << bar;
          EXPECT_TRUE(all_reachable(a, expected_actions(photo, text, subject)));
          // The photo stays whole beside the panel.
          const json at = a.js(kPlacement);
          // The open panel takes width from the stage, so the photo has to be fitted anew; a scale
          // kept from before would stick out here.
          EXPECT_TRUE(within(at["drawn"], at["stage"])) << at;
        }
        if (subject) {
          decoded_shot(a, std::string("viewer-lang-") + locale + "-" + fs::path(name).stem().string() + "-subject");
          // The More button is there only when actions were folded away, which differs by
          // language, so the menu is looked at just where it exists.
          if (a.js("return !!document.querySelector('[data-testid=viewer-more]');").get<bool>()) {
            a.click("[data-testid=viewer-more]");
            ASSERT_TRUE(a.present("[data-testid=viewer-more-menu]"));
            decoded_shot(a, std::string("viewer-lang-") + locale + "-" + fs::path(name).stem().string() + "-menu");
            press_key(a, "Escape");
            ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer-more-menu]')"));
            // The menu and the viewer both close on Escape, and one press must close the innermost
            // alone. If it closed the viewer too, the steps after this would have nothing to work
            // on.
            EXPECT_TRUE(a.present("[data-testid=viewer]")) << "Escape closed the viewer with the menu";
          }
        }
      }
      // The loop above ends with the Info panel open, which the script needs to find the fields.
      // For each one it returns a pair: the label at index 0 and the value at index 1.
      if (name == "Landscape 4x3.jpg") {
        // The common fields under their own names and with units; the rest folded away.
        const json fields = a.js(R"(const o = {};
          for (const dt of document.querySelectorAll('[data-testid=viewer-facts] dt[data-field]'))
            o[dt.dataset.field] = [dt.innerText, dt.nextElementSibling.innerText];
          return {fields: o, details: !!document.querySelector('[data-testid=viewer-info] details:not([open]) [data-testid=viewer-exif]'),
                  raw: document.querySelector('[data-testid=viewer-facts]').innerText.includes('ColorSpace'),
                  flash: [...document.querySelectorAll('[data-testid=viewer-exif] dt')].some(d => d.textContent === 'Flash')};)");
        // Labels depend on the language and values mostly don't, so the label is checked for this
        // one field and the values for the rest.
        EXPECT_EQ(fields["fields"]["camera"][0], camera.at(locale)) << fields;
        EXPECT_EQ(fields["fields"]["camera"][1], "Canon EOS 5D Mark IV") << fields;
        EXPECT_EQ(fields["fields"]["lens"][1], "EF24-105mm f/4L IS USM") << fields;
        EXPECT_EQ(fields["fields"]["exposure"][1], "1/250 s") << fields;
        EXPECT_EQ(fields["fields"]["aperture"][1], "ƒ/2.8") << fields;
        EXPECT_EQ(fields["fields"]["iso"][1], "400") << fields;
        // Only the common part is looked for, since the words about the 35 mm equivalent change
        // with the language. The full text is compared for English below.
        EXPECT_NE(fields["fields"]["focalLength"][1].get<std::string>().find("50 mm"), std::string::npos) << fields;
        // The file's flash field (16: not fired, flash off) in words.
        EXPECT_TRUE(fields["flash"].get<bool>()) << fields;
        EXPECT_TRUE(fields["fields"].contains("flash")) << fields;
        // True only if the raw list sits inside a details element that is still closed.
        EXPECT_EQ(fields["details"], true) << fields;
        // SetUp wrote a ColorSpace tag into this photo, so its raw name showing among the common
        // fields would mean that the two lists are not kept apart.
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
    // The viewer must be closed before the next language is chosen and the grid is opened again.
    press_key(a, "Escape");
    ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer]')"));
  }
}

// The controls of the viewer (or of the editor over it) that the import panel
// covers, and whether the panel is inside the window.
const char* kPanelCovers = R"(
  const p = document.querySelector('[data-testid=import-panel]').getBoundingClientRect();
  const hit = (r) => r.left < p.right && p.left < r.right && r.top < p.bottom && p.top < r.bottom;
  const top = document.querySelector('[data-testid=editor]') ?? document.querySelector('[data-testid=viewer]');
  const covered = [...top.querySelectorAll('button, input, summary, [role=slider]')]
    .filter(c => !c.closest('[inert]') && c.getClientRects().length > 0 && hit(c.getBoundingClientRect()))
    .map(c => c.dataset.testid || c.dataset.action || c.dataset.tool || c.getAttribute('aria-label') || c.innerText);
  return {covered, inside: p.left >= 0 && p.top >= 0 && p.right <= innerWidth && p.bottom <= innerHeight,
          panels: document.querySelectorAll('[data-testid=import-panel]').length,
          runs: document.querySelectorAll('[data-testid=import-run]').length};
)";

// Files dropped onto the window, as the shell reports a drop.
void drop(DrivenProgram& app, const std::vector<fs::path>& paths) {
  // Dumping the list as JSON quotes and escapes the paths, so a space or a quote in a path can't
  // break the script it is pasted into.
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  app.js("window.__VORNELIC__.emit('vornelic://drag-drop', {paths: " + list.dump() + "}); return true;");
}

// Keeps one viewer open through three imports, a clean one, a failing one and another clean one,
// and then opens the editor. The order matters: the failed run has to be on show when the third
// import starts and still be there over the editor.
TEST_F(ViewerLayout, TheImportPanelClosesByItselfAndNeverCoversTheControls) {
  Program& a = *app;
  ASSERT_TRUE(window_size(a, 1280, 800));
  ASSERT_TRUE(all_grid(a, kAssets));
  ASSERT_TRUE(open_viewer(a));
  ASSERT_TRUE(a.until(kMediaReady, seconds(60)));
  // Opened so that the import panel has to stay clear of the controls at the side as well as of
  // those in the bar.
  a.click("[data-testid=viewer-info-toggle]");
  ASSERT_TRUE(a.present("[data-testid=viewer-info]"));
  // Each call uses another pair of colours, so the files differ in content and none is a copy of
  // one imported before.
  auto photo = [&](const std::string& name, const char* colour) {
    const fs::path out = f.work / name;
    run_capture({"convert", "-size", "320x240", std::string("gradient:") + colour, out.string()});
    return out;
  };

  // A clean import while the viewer is open: clear of its bar and its panel,
  // then gone by itself.
  drop(a, {photo("clean-1.jpg", "red-blue"), photo("clean-2.jpg", "green-blue")});
  ASSERT_TRUE(a.present("[data-testid=import-finished]", seconds(60)));
  settle(a);
  // The script takes the editor's controls when it is open and otherwise the viewer's. A control
  // counts as covered when the two boxes overlap; boxes that merely share an edge don't. Hidden
  // and inert controls are left out.
  json at = a.js(kPanelCovers);
  EXPECT_EQ(at["covered"], json::array()) << at;
  EXPECT_TRUE(at["inside"].get<bool>()) << at;
  decoded_shot(a, "import-panel-01-viewer-finished");
  EXPECT_TRUE(a.until("!document.querySelector('[data-testid=import-panel]')", seconds(60)))
      << "the finished panel stayed";

  // A file that fails: its report stays past the time a clean one closes in.
  const fs::path broken = f.work / "broken.jpg";
  // The first four bytes are those a JPEG starts with, so the file looks like a photo by its name
  // and its beginning, but there is no picture to decode.
  write_text(broken, "\xff\xd8\xff\xe0 truncated");
  drop(a, {broken});
  ASSERT_TRUE(a.present("[data-testid=import-failures]", seconds(60)));
  // A fixed wait is needed because nothing happens that could be polled for: the test is that the
  // report is still there. It must stay longer than a clean run takes to close by itself, or the
  // check proves nothing.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  EXPECT_TRUE(a.js("return !!document.querySelector('[data-testid=import-failures]');").get<bool>())
      << "the failure closed by itself";

  // The next import goes into the same panel, the failure kept below it.
  drop(a, {photo("clean-3.jpg", "yellow-blue")});
  // The failed run counts as finished too, so the total is two once the new import is done.
  ASSERT_TRUE(a.until("document.querySelectorAll('[data-testid=import-finished]').length === 2", seconds(60)));
  at = a.js(kPanelCovers);
  EXPECT_EQ(at["panels"], 1) << at;
  EXPECT_EQ(at["runs"], 2) << at;
  EXPECT_EQ(at["covered"], json::array()) << at;
  decoded_shot(a, "import-panel-02-viewer-two-runs");
  // The clean run goes and the failed one stays, so one run is left rather than none. The editor
  // part below relies on that report still being shown.
  EXPECT_TRUE(a.until("document.querySelectorAll('[data-testid=import-run]').length === 1", seconds(60)))
      << "the clean run stayed";

  // Over the editor: clear of its bar and its tools; dismissed by hand.
  press_key(a, "e");
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true'", seconds(30)));
  settle(a);
  at = a.js(kPanelCovers);
  EXPECT_EQ(at["covered"], json::array()) << at;
  EXPECT_TRUE(at["inside"].get<bool>()) << at;
  decoded_shot(a, "import-panel-03-editor-failure");
  // The failed run is the last one in the panel, so dismissing it takes the whole panel away.
  a.click("[data-testid=import-dismiss]");
  EXPECT_TRUE(a.until("!document.querySelector('[data-testid=import-panel]')"));
}

// Photos written straight into the catalog with their thumbnails, a day apart.
std::vector<std::string> fill_catalog(const fs::path& root, const fs::path& catalog, TempDir& work, int count) {
  // One picture and one thumbnail are made here and copied for each row, which keeps hundreds of
  // photos quick to set up. The ids come back newest first: ids[0] has the latest capture time.
  const auto jpg = work / "p.jpg", thumb = work / "t.webp";
  run_capture({"convert", "-size", "600x400", "gradient:#27ae60-white", jpg.string()});
  // The size is a limit for both sides and the proportions are kept, so 600×400 becomes 512×341.
  run_capture({"convert", jpg.string(), "-resize", "512x512", thumb.string()});
  auto pool = open_catalog_file(catalog);
  std::vector<AssetRow> rows;
  std::vector<std::string> ids;
  fs::create_directories(root / "2023");
  for (int i = 0; i < count; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    // Taken from the id and not from the file, because all the files have the same bytes. Equal
    // hashes would send every thumbnail to the same path, and the second copy below would fail.
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = "IMG_" + std::to_string(5000 + i) + ".jpg";
    r.original_path = "2023/" + r.filename;
    r.width = 600;
    r.height = 400;
    r.mime_type = "image/jpeg";
    // 86,400,000 milliseconds are one day, so row i lies i days before the first. The cast is
    // needed: 229 × 86,400,000 is about 19.8 thousand million, far more than a 32-bit int holds.
    r.capture_time = 1'690'000'000'000 - static_cast<std::int64_t>(i) * 86'400'000;
    r.imported_at = 1'700'000'000'000 + i;
    fs::copy_file(jpg, root / r.original_path);
    // The program finds a thumbnail by its path, which comes from the hash and the size, so the
    // file has to be put exactly where library::thumbnail_path says.
    const fs::path t = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(t.parent_path());
    fs::copy_file(thumb, t);
    rows.push_back(r);
    ids.push_back(r.id);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  // Closed before returning, so the test no longer holds the catalog when the program opens it.
  pool->close();
  return ids;
}

// Tells two numbers apart throughout: the count on a grid is what has been loaded, and the count
// on its label is the total in the catalog. With 230 photos the first is 200 and the second 230.
TEST(ViewsTotals, CountsAreTheTotalAndStayCurrent) {
  if (xdo({"version"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  constexpr int kPhotos = 230;  // more than one page
  // Must come before the program is started, so that it opens a catalog that is already full.
  const auto ids = fill_catalog(f.library(), catalog, f.work, kPhotos);
  Program a;
  ASSERT_TRUE(main_ready(a, seconds(60)));
  ASSERT_TRUE(a.until("document.visibilityState === 'visible'", seconds(60)));
  const std::string total = std::to_string(kPhotos);

  // Recents and the library: the total before the last pages are in.
  a.click("[data-nav=recents]");
  // Pins the state in which one page is loaded, so that the total checked next can't simply be the
  // number of loaded rows.
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=recents-grid]')?.dataset.count === '200'"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=recents-grid-count]')?.dataset.count === '" + total + "'"))
      << a.js("return document.querySelector('[data-testid=recents-grid-count]')?.outerHTML ?? 'none';");
  EXPECT_EQ(a.js("return document.querySelector('[data-testid=recents-grid-count]').innerText;"), total + " items");
  ASSERT_TRUE(all_grid(a, 200));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=library-grid-count]')?.dataset.count === '" + total + "'"));
  // The viewer's position counts against the same total.
  ASSERT_TRUE(open_viewer(a));
  // Only 200 photos may be loaded at this point, so a position counted from the loaded ones would
  // read 1 / 200.
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=viewer-pos]').innerText === '1 / " + total + "'"))
      << a.js("return document.querySelector('[data-testid=viewer-pos]').innerText;");
  press_key(a, "Escape");
  ASSERT_TRUE(a.until("!document.querySelector('[data-testid=viewer]')"));

  // At 1920 px the columns share the whole width, and a selection bar moves nothing.
  ASSERT_TRUE(window_size(a, 1920, 1200));
  settle(a);
  // The strip is the unused width between the right edge of the last column and the end of the
  // grid's inner area. clientWidth leaves the scroll bar out, so the bar isn't mistaken for a gap.
  // The number of columns is there for the failure message.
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
  // Compared exactly: both values come from the same layout, so even a shift of one pixel is a
  // real move.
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
  // Both numbers have to fall: the grid must drop the photo from its rows, and the label must
  // follow with the new total.
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=favorites-grid]')?.dataset.count === '2'"));
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=favorites-grid-count]')?.dataset.count === '2'"))
      << a.js("return document.querySelector('[data-testid=favorites-grid-count]')?.outerHTML;");
  // And the library's total follows (at this size every page is soon in).
  a.click("[data-nav=library]");
  // The photo was trashed from the favourites, so this shows that the change reaches a view that
  // was not open at the time: 230 - 1 = 229.
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=library-grid-count]')?.dataset.count === '" +
                      std::to_string(kPhotos - 1) + "'"));

  // The trash: its total from the catalog while its first page is all that is in.
  // The grid renders four screens ahead and asks for the next page when that
  // reaches its end, which a first page of 200 does at 1920 x 1200: a smaller
  // window keeps the second page out.
  ASSERT_TRUE(window_size(a, 1280, 800));
  settle(a);
  // Takes 220 ids, from index 3 up to and including 222. Starting at 3 leaves the three favourites
  // out, one of which is already in the trash, so the trash then holds 220 + 1 = 221.
  const json trashed(std::vector<std::string>(ids.begin() + 3, ids.begin() + 223));
  ASSERT_TRUE(a.invoke("library_asset_soft_delete", {{"ids", trashed}})["ok"].get<bool>());
  a.click("[data-nav=recently-deleted]");
  ASSERT_TRUE(a.until("document.querySelector('[data-testid=trash-grid]')?.dataset.count === '200'"))
      << a.js("return document.querySelector('[data-testid=trash-grid]')?.dataset.count ?? 'none';");
  // The grid has just been seen with 200 loaded, so 221 must come from the catalog.
  EXPECT_TRUE(a.until("document.querySelector('[data-testid=trash-grid-count]')?.dataset.count === '221'"))
      << a.js("return document.querySelector('[data-testid=trash-grid-count]')?.outerHTML ?? 'none';");
  a.shot("views-totals-trash");
  ASSERT_TRUE(window_size(a, 1920, 1200));
  a.click("[data-nav=library]");

  // The sidebar's names on one line in the languages with the longest ones.
  a.js("const h = document.querySelector('.group-head'); if (h.getAttribute('aria-expanded') !== 'true') h.click(); return true;");
  // The row is there once its group is open, so this confirms that the click above worked.
  // Otherwise the check below would skip the names inside the group.
  ASSERT_TRUE(a.present("[data-media-type=screen_recordings]"));
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    choose_language(a, locale);
    settle(a);
    // Lists the names that break the rule: taller than one and a half lines means wrapped, and a
    // content width over the box means cut. A line height of "normal" can't be read as a number,
    // so 16 pixels stand in for it.
    const json broken = a.js(R"(return [...document.querySelectorAll('.sidebar .item span')].filter(s => {
        const lh = parseFloat(getComputedStyle(s).lineHeight) || 16;
        return s.getBoundingClientRect().height > lh * 1.5 || s.scrollWidth > s.clientWidth + 1; }).map(s => s.innerText);)");
    EXPECT_EQ(broken, json::array()) << broken;
    a.shot(std::string("views-totals-sidebar-") + locale);
  }
}

// Starts on a library without photos and checks both the grid of all photos and the view by days,
// as each has its own empty message. The expected words are English and no language is chosen
// here.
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
  // The days view has an element of its own for the empty case, so the hint is checked there
  // separately.
  a.click("[data-mode=days]");
  ASSERT_TRUE(a.present("[data-testid=buckets-empty]"));
  EXPECT_NE(a.js("return document.querySelector('[data-testid=buckets-empty]').innerText;").get<std::string>().find(
                "drop files and folders"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelic::testing
