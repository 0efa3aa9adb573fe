// The photo editor in the real program: photos edited through the sliders and
// the crop tool, the page's live preview read back and held against the
// program's own render of the stored stack (its export), save as copy, export
// from the editor, revert; screenshots of each tool in every interface
// language, light, and dark in two of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// What fill_library tells its caller about a stored photo. `file` is the path relative to the
// library's root, and the export is later looked up by its last component.
struct Photo {
  std::string id, file;
  int orientation;
};

// Raw pixels as both sides of the comparison deliver them: four bytes per pixel in the order red,
// green, blue, alpha, row after row from the top, with no padding, so rgba holds width * height *
// 4 bytes.
struct Pixels {
  int width = 0, height = 0;
  std::string rgba;
};

// Three PNG photos (lossless both ways, so the export can be compared byte
// for byte), stored turned so that their orientation makes them upright again.
std::vector<Photo> fill_library(const fs::path& root, const fs::path& catalog_file, TempDir& work) {
  // The shapes lie unevenly and have different colours, so a render that is turned or mirrored the
  // wrong way puts other pixels at the compared points.
  const fs::path upright = work / "upright.png";
  run_capture({"convert", "-size", "300x200", "gradient:#1a3b8c-#f2c14e", "-fill", "#c0392b", "-draw", "circle 90,100 90,45",
               "-fill", "#f5f5f5", "-draw", "rectangle 180,40 260,160", "-fill", "#2ecc71", "-draw",
               "polygon 20,190 70,120 120,190", upright.string()});
  struct Stored {
    int orientation;
    const char* turn;  // what makes the stored file from the upright photo
  };
  // Orientation 6 asks for a quarter turn clockwise when shown, so its file is stored turned a
  // quarter the other way; 3 asks for a half turn, which undoes itself.
  const Stored stored[] = {{1, "0"}, {6, "-90"}, {3, "180"}};
  auto pool = open_catalog_file(catalog_file);
  std::vector<AssetRow> rows;
  std::vector<Photo> out;
  fs::create_directories(root / "2024");
  for (int i = 0; i < 3; ++i) {
    AssetRow r;
    r.id = Uuid::new_v4().to_string();
    r.filename = "EDIT_" + std::to_string(i) + ".png";
    r.original_path = "2024/" + r.filename;
    run_capture({"convert", upright.string(), "-rotate", stored[i].turn, (root / r.original_path).string()});
    // The hash is taken from the stored, already turned bytes, so the file has to be written
    // first; the thumbnail's path below is derived from it.
    r.hash = hash::ContentHash::of_bytes(read_text(root / r.original_path));
    // The size in the row is the upright one for all three photos, although the file turned by -90
    // is 200x300 on disk.
    r.width = 300;
    r.height = 200;
    r.orientation = stored[i].orientation;
    r.mime_type = "image/png";
    // Each photo is a day older than the one before, so the grid, newest first, shows photo i at
    // index i; the first test relies on this to pair its cases with the files. The odd 123 ms let
    // the check on the saved copy see that only whole seconds survive.
    r.capture_time = 1'700'000'000'123 - static_cast<std::int64_t>(i) * 86'400'000;
    r.imported_at = 1'700'000'000'000 + i;
    const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
    fs::create_directories(thumb.parent_path());
    // The thumbnail comes from the upright picture, so it needs no turning whatever the
    // orientation of its original.
    run_capture({"convert", upright.string(), thumb.string()});
    rows.push_back(r);
    out.push_back({r.id, r.original_path, stored[i].orientation});
  }
  insert_assets(*pool, rows);
  insert_thumb_rows(*pool, root, rows, 200);
  // The catalog is closed here because the tests start the program, which opens the same file,
  // only after this returns.
  pool->close();
  return out;
}

// Reads the canvas back through the driver. The bytes travel as base64 because the script's result
// is JSON, and they are turned into characters 8192 at a time because apply passes each byte as an
// argument, whose number an engine limits.
Pixels preview(DrivenProgram& app) {
  auto got = app.js(R"(const c = document.querySelector('[data-testid=editor-preview]');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = ''; for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
    return [c.width, c.height, btoa(s)];)");
  return {got[0].get<int>(), got[1].get<int>(), base64_decode(got[2].get<std::string>())};
}

// The raw rgba output has no header, so the size is asked for separately; a depth of 8 gives one
// byte per channel, as the canvas does.
Pixels decode_png(const fs::path& png) {
  Pixels p;
  std::istringstream size(run_capture({"identify", "-format", "%w %h", png.string()}));
  size >> p.width >> p.height;
  p.rgba = run_capture({"convert", png.string(), "-depth", "8", "rgba:-"});
  return p;
}

// Within one step per channel at a few fixed points, and close over the whole image.
void expect_same_render(const Pixels& page, const Pixels& core, const std::string& what) {
  // These checks must come before the indexing below, which trusts both buffers to have the same
  // layout. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(page.width, core.width) << what;
  ASSERT_EQ(page.height, core.height) << what;
  ASSERT_EQ(page.rgba.size(), core.rgba.size()) << what;
  // Points are fractions of the width and height, so they suit a cropped image as well as a full
  // one; the last two lie near opposite corners, where a wrong turn or crop shows first.
  const std::pair<double, double> points[] = {{0.5, 0.5}, {0.3, 0.5}, {0.75, 0.4}, {0.2, 0.85}, {0.02, 0.02}, {0.98, 0.97}};
  for (auto [u, v] : points) {
    // For a 300x200 image the point (0.5, 0.5) is row 99 and column 149, both rounded down, so its
    // bytes start at (99 * 300 + 149) * 4 = 119396.
    const std::size_t at = (static_cast<std::size_t>(v * (page.height - 1)) * page.width +
                            static_cast<std::size_t>(u * (page.width - 1))) * 4;
    // Bytes are widened as unsigned because plain char may be signed: 127 and 128 would otherwise
    // read as 127 and -128 and seem 255 apart.
    for (int c = 0; c < 4; ++c)
      EXPECT_LE(std::abs(static_cast<unsigned char>(page.rgba[at + c]) - static_cast<unsigned char>(core.rgba[at + c])), 1)
          << what << " at (" << u << ", " << v << ") channel " << c;
  }
  double squared = 0;
  for (std::size_t i = 0; i < page.rgba.size(); ++i) {
    const double d = static_cast<unsigned char>(page.rgba[i]) - static_cast<unsigned char>(core.rgba[i]);
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(page.rgba.size());
  // Equal images have no error to divide by, so 99 stands for them. The limit of 45 dB below
  // allows a mean squared error of about 2.06, or roughly 1.4 steps per channel; the alpha bytes
  // count in that mean too.
  const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  std::printf("%s: preview against export %dx%d, PSNR %.1f dB\n", what.c_str(), page.width, page.height, psnr);
  EXPECT_GE(psnr, 45.0) << what;
}

// Setting a value from a script fires no event of its own, so the input event that a dragged
// slider would send is dispatched by hand, bubbling so that a handler higher up sees it too.
void slide(DrivenProgram& app, const std::string& testid, double value) {
  app.js("const i = document.querySelector('[data-testid=" + testid + "]'); i.value = '" + std::to_string(value) +
         "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
}

// A callback requested inside an animation frame runs in the next one, so the third callback means
// two frames have gone by since the call, time for a change just made to be drawn.
void settle(DrivenProgram& app) {
  app.js_async("const done = arguments[arguments.length - 1];"
               "requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
}

// Leaves the program on the settings page; open_editor finds its own way back to the library. The
// wait on the root element's lang makes sure the new language is in force before a screenshot.
void language(DrivenProgram& app, const std::string& locale) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=language]"));
  app.choose("[data-testid=language]", locale);
  ASSERT_TRUE(app.until("document.documentElement.lang === '" + locale + "'"));
}

// Dark is a class on the root element, so for another mode the wait is for that class to be
// absent.
void theme(DrivenProgram& app, const std::string& mode) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-theme-mode=" + mode + "]"));
  app.click("[data-theme-mode=" + mode + "]");
  ASSERT_TRUE(app.until(std::string(mode == "dark" ? "" : "!") + "document.documentElement.classList.contains('dark')"));
}

// The editor on the grid's photo `index`, its preview drawn.
::testing::AssertionResult open_editor(DrivenProgram& app, int index, int count = 3) {
  // Gives its outcome as a value instead of asserting, so the caller can stop its own test with
  // ASSERT_TRUE and still see what the page said.
  app.click("[data-nav=library]");
  if (!app.present("[data-mode=all]")) return ::testing::AssertionFailure() << "no grid";
  app.click("[data-mode=all]");
  // Until the grid exists the count is NaN, which is not >= anything, so the wait simply goes on.
  // `count` must not exceed the number of photos in the library, or the wait can only time out.
  if (!app.until("Number(document.querySelector('[data-testid=library-grid]')?.dataset.count) >= " + std::to_string(count)))
    return ::testing::AssertionFailure() << app.js("return document.body.innerText;");
  app.js("document.querySelector('[data-testid=library-grid] [data-index=\"" + std::to_string(index) +
         "\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  // The key is pressed only once the viewer offers Edit; sent earlier, it could reach the grid
  // instead.
  if (!app.present("[data-testid=viewer-edit]")) return ::testing::AssertionFailure() << "no Edit in the viewer";
  press_key(app, "e");
  if (!app.until("document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true'"))
    return ::testing::AssertionFailure() << app.js("return document.querySelector('[data-testid=editor]')?.innerText;");
  settle(app);
  return ::testing::AssertionSuccess();
}

// Polls for up to 20 seconds and gives the first matching window's id, or an empty string when
// none appeared; the caller has to check for that. The name is a regular expression, hence the
// anchors in the callers' titles.
std::string find_window(const std::string& name) {
  std::string found;
  wait_until(seconds(20), [&] {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--name", name}).out);
    std::getline(lines, found);
    return !found.empty();
  });
  return found;
}

// Types the folder into the desktop's "Export to Folder" dialog and chooses it.
void choose_folder(const fs::path& folder) {
  const std::string dialog = find_window("^Export to Folder$");
  ASSERT_FALSE(dialog.empty()) << "no export dialog";
  xdo({"windowfocus", "--sync", dialog});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Ctrl+L opens the path field of a GTK file dialog, so the folder can be typed instead of
  // clicked through. The pauses around the keys give the dialog time to react, as xdotool gets no
  // answer from it.
  xdo({"key", "--clearmodifiers", "ctrl+l"});
  xdo({"type", "--delay", "20", folder.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo({"key", "--clearmodifiers", "Return"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdo({"key", "--clearmodifiers", "alt+o"});
  auto open = [] { return !xdo({"search", "--onlyvisible", "--name", "^Export to Folder$"}).out.empty(); };
  // Presses the button's shortcut again, up to three times, while the dialog is still there. Each
  // round waits and looks once more first, so a dialog that is only slow to close gets no further
  // key.
  for (int i = 0; i < 3 && open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (open()) xdo({"key", "--clearmodifiers", "alt+o"});
  }
}

// Closes from the top down: the editor has to be gone before Escape is sent, so that the key
// reaches the viewer beneath it.
void close_all(DrivenProgram& app) {
  app.click("[data-testid=editor-close]");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=editor]')"));
  press_key(app, "Escape");
  EXPECT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));
}

// The parts build on each other: the cases leave a stored stack on each photo, the third photo's
// is then saved as a copy, which clears it, and one new edit on the same photo is exported and
// reverted.
TEST(Editor, ThePreviewMatchesTheExportAndACopyIsSavedExportedAndReverted) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const auto photos = fill_library(f.library(), catalog, f.work);
  ASSERT_FALSE(HasFailure());

  Program app;
  ASSERT_TRUE(main_ready(app));
  // Asks the program for what it has stored, not the page for what it shows, so it tells when an
  // edit has really been saved.
  auto stack = [&](const std::string& id) { return app.invoke("editor_get_stack", {{"id", id}})["value"]; };
  auto shown_id = [&] { return app.js("return document.querySelector('[data-testid=editor]').dataset.asset;").get<std::string>(); };

  // One row of the comparison. A straighten of 0 skips the crop tool altogether, aspect included;
  // a null aspect leaves the tool's ratio alone. `ops` is the expected length of the stored stack:
  // all adjust sliders share one entry, and crop and straighten together add a second.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> sliders;
    double straighten;
    const char* aspect;
    std::size_t ops;
  };
  const Case cases[] = {
      {"tones and colour, upright file",
       {{"exposure", 0.7}, {"contrast", 0.3}, {"saturation", 0.4}, {"warmth", 0.2}, {"sharpness", 0.5}}, 0, nullptr, 1},
      {"highlights, shadows, vibrance and a 7-degree turn, orientation 6",
       {{"highlights", -0.4}, {"shadows", 0.5}, {"vibrance", 0.6}, {"tint", -0.3}}, 7, nullptr, 2},
      {"brightness and a square crop turned back 3 degrees, orientation 3", {{"brightness", -0.2}}, -3, "1:1", 2},
  };
  const fs::path exports = f.dir / "Exports";
  fs::create_directories(exports);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open_editor(app, static_cast<int>(i)));
    const std::string id = shown_id();
    for (const auto& [field, value] : c.sliders) slide(app, std::string("slider-adjust-") + field, value);
    if (c.straighten != 0) {
      app.click("[data-tool=crop]");
      ASSERT_TRUE(app.present("[data-testid=tool-crop]"));
      if (c.aspect) app.click(std::string("[data-aspect='") + c.aspect + "']");
      slide(app, "slider-straighten", c.straighten);
      settle(app);
      decoded_shot(app, "editor-case-" + std::to_string(i) + "-crop");
      // Back to the adjust tool, so that the preview is read with the same tool open in every
      // case.
      app.click("[data-tool=adjust]");
    }
    // The export renders the stored stack, so it has to wait until the edits have arrived there;
    // settle then lets the page draw them.
    ASSERT_TRUE(wait_until(seconds(10), [&] { return stack(id)["ops"].size() == c.ops; })) << stack(id);
    settle(app);
    decoded_shot(app, "editor-case-" + std::to_string(i));

    // The program's own render of the stored stack: the export of the photo.
    const fs::path out = exports / std::to_string(i);
    fs::create_directories(out);
    auto summary = app.invoke("library_asset_export", {{"ids", {id}}, {"destDir", out.string()}});
    ASSERT_EQ(summary["value"]["exported"], 1) << summary;
    const fs::path png = out / fs::path(photos[i].file).filename();
    ASSERT_TRUE(fs::exists(png)) << summary;
    // The canvas exists only while the editor is open, so it is read before close_all.
    expect_same_render(preview(app), decode_png(png), c.what);
    close_all(app);
  }

  // Save as copy of the third photo: rendering, then importing; a new asset
  // beside it with the photo's capture time, and the photo's edits cleared.
  ASSERT_TRUE(open_editor(app, 2));
  const std::string third = shown_id();
  app.click("[data-testid=editor-save-copy]");
  ASSERT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('_edited_1'))",
                        seconds(60)))
      << app.js("return [...document.querySelectorAll('[data-testid=toast]')].map(t => t.innerText).join(' | ');");
  // The attribute keeps the stages passed through, so they can be checked after the end even if
  // one was too short to be seen.
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=editor]').dataset.saveStages;"), "rendering importing");
  const fs::path copy = f.library() / "2024" / "EDIT_2_edited_1.png";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(stack(third)["ops"].size(), 0u);
  decoded_shot(app, "editor-saved-copy");

  // Export from the editor's own button, through the desktop's folder dialog.
  ASSERT_TRUE(app.present("[data-testid=slider-adjust-exposure]"));
  // The copy cleared the photo's edits, so this one slider makes a stack of exactly one entry.
  slide(app, "slider-adjust-exposure", -0.5);
  ASSERT_TRUE(wait_until(seconds(10), [&] { return stack(third)["ops"].size() == 1; }));
  const fs::path chosen = f.dir / "Chosen";
  fs::create_directories(chosen);
  app.click("[data-testid=editor-export]");
  // A missing xdotool is recorded as a failure but does not end the test, so the revert and the
  // copy are still checked.
  if (xdo({"version"}).status == 0) {
    choose_folder(chosen);
  } else {
    ADD_FAILURE() << "xdotool is not installed";
  }
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('exported'))",
                        seconds(30)));
  EXPECT_TRUE(fs::exists(chosen / "EDIT_2.png"));

  // Revert: the stored stack goes, the sliders go back to 0.
  app.click("[data-testid=editor-revert]");
  // Both sides are checked: the program's stored stack first, then the page's slider.
  EXPECT_TRUE(wait_until(seconds(10), [&] { return stack(third)["ops"].empty(); }));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=slider-adjust-exposure]').value === '0'"));
  close_all(app);

  auto copy_row = app.invoke("library_assets_page", {{"cursor", nullptr}, {"limit", nullptr}})["value"]["rows"];
  // Set only when the copy's row turns up; without it, a missing copy would skip the time check in
  // the loop and pass.
  bool found = false;
  for (const auto& row : copy_row) {
    auto view = app.invoke("library_asset_view", {{"id", row["id"]}})["value"];
    if (view["filename"] != "EDIT_2_edited_1.png") continue;
    found = true;
    // The photo's time to the second: what the copy's own EXIF says.
    EXPECT_EQ(view["capture_time_unix_ms"], 1'700'000'000'000 - 2 * 86'400'000) << view;
  }
  EXPECT_TRUE(found) << copy_row;
}

// One library and one program serve all ten rounds. Controls are found by data attributes, not by
// their text, so the same steps work in every language.
TEST(Editor, EachToolInEveryLanguageLightAndDarkInTwo) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  fill_library(f.library(), catalog, f.work);
  ASSERT_FALSE(HasFailure());
  Program app;
  ASSERT_TRUE(main_ready(app));
  // Every interface language light (de, fr, hu, ru have the longest labels);
  // dark in a Latin-script and a CJK one.
  struct Shot {
    const char* mode;
    const char* locale;
  };
  const Shot shots[] = {{"light", "en"}, {"light", "de"}, {"light", "fr"}, {"light", "hu"},
                        {"light", "it"}, {"light", "ja"}, {"light", "ru"}, {"light", "zh"},
                        {"dark", "en"},  {"dark", "ja"}};
  for (const auto& [mode, locale] : shots) {
    SCOPED_TRACE(std::string(mode) + " " + locale);
    theme(app, mode);
    language(app, locale);
    ASSERT_TRUE(open_editor(app, 1));
    slide(app, "slider-adjust-vibrance", 0.5);
    const std::string stem = std::string("editor-") + mode + "-" + locale;
    decoded_shot(app, stem + "-adjust");
    app.click("[data-tool=crop]");
    app.click("[data-aspect='4:3']");
    slide(app, "slider-straighten", 5);
    settle(app);
    decoded_shot(app, stem + "-crop");
    app.click("[data-tool=subject]");
    app.click("[data-testid=select-subject]");
    // Until subject detection is built its buttons say so.
    EXPECT_TRUE(app.until("document.querySelector('[data-testid=subject-failure]')?.innerText.length > 0"));
    decoded_shot(app, stem + "-subject");
    // Clears the stored edits, so the next round opens the same photo unedited and the screenshots
    // differ only in theme and language.
    app.click("[data-testid=editor-revert]");
    close_all(app);
  }
}

// Printed, not asserted: how long the page takes to draw one preview frame of a
// camera-sized photo while a slider moves. A figure to look at by hand
// (VORNELIC_EDITOR_FRAME_TIME=1), not a check for every run.
TEST(Editor, PreviewFrameTimeWhileASliderMoves) {
  // Only the variable's presence is tested, so any value turns the measurement on.
  if (!std::getenv("VORNELIC_EDITOR_FRAME_TIME")) GTEST_SKIP() << "set VORNELIC_EDITOR_FRAME_TIME=1 to measure";
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const fs::path root = f.library();
  fs::create_directories(root / "2024");
  run_capture({"convert", "-size", "4000x3000", "gradient:#203040-#e0c080", "-quality", "90", (root / "2024/BIG.jpg").string()});
  AssetRow r;
  r.id = Uuid::new_v4().to_string();
  r.filename = "BIG.jpg";
  r.original_path = "2024/BIG.jpg";
  r.hash = hash::ContentHash::of_bytes(read_text(root / r.original_path));
  r.width = 4000;
  r.height = 3000;
  r.mime_type = "image/jpeg";
  r.capture_time = 1'700'000'000'000;
  const fs::path thumb = library::thumbnail_path(root, r.hash, 512);
  fs::create_directories(thumb.parent_path());
  run_capture({"convert", "-size", "512x384", "xc:#808080", thumb.string()});
  {
    // The block ends the pool's life before the program starts on the same catalog.
    auto pool = open_catalog_file(catalog);
    insert_assets(*pool, {r});
    insert_thumb_rows(*pool, root, std::vector<AssetRow>{r}, 384);
    pool->close();
  }
  Program app;
  ASSERT_TRUE(main_ready(app));
  // This library holds a single photo, so the default count of 3 would never be reached.
  ASSERT_TRUE(open_editor(app, 0, 1));
  const auto size = app.js("const c = document.querySelector('[data-testid=editor-preview]'); return [c.width, c.height];");
  std::vector<double> frames;
  const char* fields[] = {"exposure", "contrast", "saturation", "warmth"};
  // The sliders take turns and the value grows each time, so every step changes something: step 5,
  // for example, sets contrast to 0.30.
  for (int i = 0; i < 12; ++i) {
    slide(app, std::string("slider-adjust-") + fields[i % 4], 0.05 * (i + 1));
    settle(app);
    // Read after settle, so that the figure belongs to the frame just drawn; data attributes are
    // text, hence the conversion.
    frames.push_back(std::stod(app.js("return document.querySelector('[data-testid=editor]').dataset.frameMs;").get<std::string>()));
  }
  std::sort(frames.begin(), frames.end());
  // The size printed is the preview canvas's, not the photo's. With 12 sorted figures, index 6 is
  // the upper of the two middle ones.
  std::printf("preview frame while a slider moves, %sx%s: median %.1f ms, worst %.1f ms\n", size[0].dump().c_str(),
              size[1].dump().c_str(), frames[frames.size() / 2], frames.back());
  close_all(app);
}

}  // namespace
}  // namespace vornelic::testing
