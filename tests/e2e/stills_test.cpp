// Photos of every still format in the real program's viewer: which ones the
// web view decodes from the original itself (the page's asset scheme), and
// that the others (HEIC, TIFF, JPEG XL, camera RAW) come rendered by the core
// through the view scheme, upright, fitting the screen and at full size once
// zoomed in.
#include <gtest/gtest.h>

#include <map>

#include "core/library/paths.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/dng_writer.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Each row serves as both input and expectation: fill_catalog writes the file name, type and size
// into the catalog, and the test holds web_view_decodes against the asset view's answer, a real
// decode in the page and the URL scheme the viewer picks.
struct Still {
  std::string file;  // below the library root
  std::string mime;  // as import records it
  bool web_view_decodes;
  // The icon's 256 x 171 comes from fitting 600 x 400 into a 256 pixel box: 400 x 256 / 600 =
  // 170.7, rounded up.
  int width, height;  // upright, as shown
};

// Newest first in the grid: the HEIC (3000 x 2000 stored on its side) opens first.
const Still kStills[] = {
    {"a.heic", "image/heic", false, 2000, 3000}, {"a.tif", "image/tiff", false, 600, 400},
    {"a.jxl", "image/jxl", false, 600, 400},     {"a.dng", "image/x-raw", false, 600, 400},
    {"a.jpg", "image/jpeg", true, 600, 400},     {"a.png", "image/png", true, 600, 400},
    {"a.gif", "image/gif", true, 600, 400},      {"a.webp", "image/webp", true, 600, 400},
    {"a.avif", "image/avif", true, 600, 400},    {"a.bmp", "image/bmp", true, 600, 400},
    {"a.ico", "image/x-icon", true, 256, 171},   {"a.svg", "image/svg+xml", true, 600, 400},
};

// Writes one file for each row of kStills below root and leaves base.png in work, which
// fill_catalog reads later, so this has to run first. It returns void because the ASSERT at its
// end needs that, and the caller wraps it to stop on a failure.
void make(const fs::path& root, TempDir& work) {
  // A blue gradient with a red block in its top-left corner, so that an
  // upright image can be told at a glance.
  const std::string base = (work / "base.png").string(), big = (work / "big.png").string();
  run_capture({"convert", "-size", "600x400", "gradient:#2980b9-white", "-fill", "#c0392b", "-draw",
               "rectangle 0,0 150,100", "PNG24:" + base});
  // Larger than the screen, so that the fitted and the full rendering of the HEIC differ in size.
  // The red block covers a quarter of each side, as in the small picture.
  run_capture({"convert", "-size", "3000x2000", "gradient:#27ae60-white", "-fill", "#c0392b", "-draw",
               "rectangle 0,0 750,500", "PNG24:" + big});
  const auto at = [&](const char* name) { return (root / name).string(); };
  // No rotation is asked for here, so the pixels go in as 3000 x 2000. The turn comes from the
  // orientation in the catalog row.
  run_capture({"heif-enc", "-q", "85", big, "-o", at("a.heic")});
  run_capture({"convert", base, "-compress", "lzw", at("a.tif")});
  run_capture({"cjxl", "--quiet", "-d", "1", base, at("a.jxl")});
  // Built by the fixture writer and not converted from base.png; only the size is shared with the
  // other files.
  write_cfa_dng(root / "a.dng", {.width = 600, .height = 400});
  run_capture({"convert", base, "-quality", "92", at("a.jpg")});
  fs::copy_file(base, root / "a.png");
  run_capture({"convert", base, at("a.gif")});
  run_capture({"cwebp", "-quiet", "-q", "90", base, "-o", at("a.webp")});
  run_capture({"avifenc", "-s", "8", base, at("a.avif")});
  run_capture({"convert", base, "BMP3:" + at("a.bmp")});
  run_capture({"convert", base, "-resize", "256x256", at("a.ico")});
  write_text(root / "a.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="600" height="400"><rect width="600" height="400" )"
             R"(fill="#2980b9"/><rect width="150" height="100" fill="#c0392b"/></svg>)");
  // Names the format whose encoder left no file, before a missing picture shows up as a viewer
  // failure.
  for (const auto& s : kStills) ASSERT_TRUE(fs::exists(root / s.file)) << s.file;
}

// Inserts the rows straight into the catalog, without an import. Ids are appended in the order of
// kStills, so ids[i] belongs to kStills[i] throughout the test.
void fill_catalog(const fs::path& root, const fs::path& catalog, TempDir& work, std::vector<std::string>& ids) {
  const auto thumb_src = work / "thumb.webp";
  run_capture({"convert", (work / "base.png").string(), "-resize", "512x512", thumb_src.string()});
  auto pool = open_catalog_file(catalog);
  std::vector<AssetRow> rows;
  std::int64_t time = 1'690'000'000'000;
  for (const auto& s : kStills) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    // Hashed from the id and not from the file's bytes: it only has to differ between rows, so
    // that each gets a thumbnail path of its own.
    r.hash = hash::ContentHash::of_bytes(r.id);
    r.filename = s.file;
    r.original_path = s.file;
    r.mime_type = s.mime;
    r.width = s.file == "a.heic" ? 3000 : s.width;  // as stored
    r.height = s.file == "a.heic" ? 2000 : s.height;
    // Orientation 6 means a quarter turn clockwise for display, which makes the stored 3000 x 2000
    // the 2000 x 3000 that kStills expects.
    if (s.file == "a.heic") r.orientation = 6;
    r.capture_time = time;
    // One day earlier for each row, in milliseconds. The grid sorts newest first, so it keeps the
    // order of kStills and ArrowRight steps from ids[i] to ids[i + 1].
    time -= 86'400'000;
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(thumb_src, thumb);
    ids.push_back(r.id);
    rows.push_back(r);
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows);
  // The fixture lets go of the catalog before the test starts the program on the same file.
  pool->close();
}

// A JavaScript expression to splice into scripts. Each script evaluates it anew, so it finds the
// image element of that moment, or null.
const std::string kImage = "document.querySelector('[data-testid=viewer-image]')";

// The viewer's image once it has decoded: its URL and natural size.
json shown_image(DrivenProgram& app) {
  // An image that failed to load also counts as complete, hence the check on naturalWidth. A
  // timeout is not reported here: the caller then gets null, or a width of 0 that its size checks
  // reject.
  app.until("(() => { const i = " + kImage + "; return i && i.complete && i.naturalWidth > 0; })()", seconds(30));
  return app.js("const i = " + kImage + "; return i ? [i.src, i.naturalWidth, i.naturalHeight] : null;");
}

TEST(Stills, EveryFormatShowsInTheViewerFromTheOriginalOrRenderedByTheCore) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  ASSERT_NO_FATAL_FAILURE(make(f.library(), f.work));
  std::vector<std::string> ids;
  fill_catalog(f.library(), catalog, f.work, ids);

  Program app;
  ASSERT_TRUE(main_ready(app));

  // What this web view decodes of the originals itself, against what the
  // asset view tells the page.
  json probes = json::array();
  for (std::size_t i = 0; i < std::size(kStills); ++i) {
    auto view = app.invoke("library_asset_view", {{"id", ids[i]}});
    ASSERT_TRUE(view["ok"].get<bool>()) << view;
    EXPECT_EQ(view["value"]["web_view_decodes"], kStills[i].web_view_decodes) << kStills[i].file;
    probes.push_back({{"name", kStills[i].file}, {"url", view["value"]["original_path"]}});
  }
  // A failed load resolves with width 0 instead of rejecting, so one undecodable format does not
  // end the whole batch. Promise.all keeps the order of the list, which lets decoded[i] be
  // compared with kStills[i].
  auto decoded = app.js("const list = " + probes.dump() + R"(;
    return Promise.all(list.map(x => new Promise(r => {
      const i = new Image();
      i.onload = () => r([x.name, i.naturalWidth]);
      i.onerror = () => r([x.name, 0]);
      i.src = window.__VORNELIC__.convertFileSrc(x.url, 'asset');
    })));)");
  ASSERT_TRUE(decoded.is_array()) << decoded;
  for (std::size_t i = 0; i < std::size(kStills); ++i) {
    SCOPED_TRACE(kStills[i].file);
    EXPECT_EQ(decoded[i][1].get<int>() > 0, kStills[i].web_view_decodes) << decoded[i];
  }

  // Each photo in the viewer: pixels, through the scheme its format needs.
  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=library-grid]')?.dataset.count === '" +
                        std::to_string(std::size(kStills)) + "'", seconds(60)));
  // The grid needs the focus for Enter to reach it; the key then opens the first photo, ids[0].
  app.js("const g = document.querySelector('[data-testid=library-grid]'); g.scrollTop = 0; g.focus(); return true;");
  press_key(app, "Enter");
  ASSERT_TRUE(app.present("[data-testid=viewer]"));
  for (std::size_t i = 0; i < std::size(kStills); ++i) {
    const Still& s = kStills[i];
    SCOPED_TRACE(s.file);
    if (i > 0) press_key(app, "ArrowRight");
    // Waits for the viewer to name the new photo, since the previous one's image could still
    // satisfy shown_image.
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer]').dataset.asset === '" + ids[i] + "'"));
    const json image = shown_image(app);
    ASSERT_TRUE(image.is_array()) << app.js("return document.body.innerText;");
    const std::string src = image[0].get<std::string>();
    EXPECT_EQ(src.starts_with("asset:"), s.web_view_decodes) << src;
    EXPECT_EQ(src.starts_with("vornelic-view:"), !s.web_view_decodes) << src;
    if (s.file == "a.heic") {
      // Fitted to the 1600 x 1000 screen (rounded up to 2048), upright.
      EXPECT_EQ(image[1], 1365) << image;
      // The height is the long side once turned: 2000 x 2048 / 3000 = 1365.3, so 1365 x 2048.
      // Without the turn the two numbers would be swapped.
      EXPECT_EQ(image[2], 2048) << image;
      decoded_shot(app, "stills-01-heic-fitted");
      press_key(app, "=", true);
      // The fitted image is already complete, so only the /full address and the width of 2000
      // prove that the larger rendering has arrived.
      EXPECT_TRUE(app.until("(() => { const i = " + kImage + "; return i.src.endsWith('/full') && i.complete && i.naturalWidth === 2000; })()", seconds(60)))
          << app.js("const i = " + kImage + "; return [i.src, i.naturalWidth];");
      EXPECT_EQ(app.js("return " + kImage + ".naturalHeight;"), 3000);
      decoded_shot(app, "stills-02-heic-zoomed");
      press_key(app, "0", true);
    } else {
      // At 600 x 400 or less these lie below the fitted size, and the core's renderings must keep
      // their own size, not be enlarged.
      EXPECT_EQ(image[1], s.width) << image;
      EXPECT_EQ(image[2], s.height) << image;
    }
    if (s.file == "a.tif") decoded_shot(app, "stills-03-tiff");
    if (s.file == "a.dng") decoded_shot(app, "stills-04-raw");
  }
  press_key(app, "Escape");
  ASSERT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));

  // The HEIC through the view scheme, its Info open, in every language.
  for (const char* locale : {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"}) {
    SCOPED_TRACE(locale);
    choose_language(app, locale);
    app.click("[data-nav=library]");
    ASSERT_TRUE(app.present("[data-mode=all]"));
    app.click("[data-mode=all]");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=library-grid]')?.dataset.count === '" +
                          std::to_string(std::size(kStills)) + "'", seconds(60)));
    app.js("const g = document.querySelector('[data-testid=library-grid]'); g.scrollTop = 0; g.focus(); return true;");
    press_key(app, "Enter");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + ids[0] + "'"));
    const json image = shown_image(app);
    ASSERT_TRUE(image.is_array()) << app.js("return document.body.innerText;");
    EXPECT_TRUE(image[0].get<std::string>().starts_with("vornelic-view:")) << image;
    // The fitted width again: a full-size rendering would give 2000 here.
    EXPECT_EQ(image[1], 1365) << image;
    app.click("[data-testid=viewer-info-toggle]");
    ASSERT_TRUE(app.present("[data-testid=viewer-info]"));
    decoded_shot(app, std::string("stills-05-heic-") + locale);
    press_key(app, "Escape");
    // The next round waits for the same ids[0], which a viewer still open from this round would
    // satisfy at once.
    ASSERT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
  }
}

}  // namespace
}  // namespace vornelic::testing
