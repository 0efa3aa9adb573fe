// Text in photos in the real program with the real stand-in models: a photo
// of printed text dropped on the window, recognised by the pass the page runs
// after the import, found by a word in it, opened, its text layer selected
// with Mod+A and copied to the clipboard; light and dark. Then the settings
// row: what is recognised and what waits, Scan now with its progress, a
// cancel, and the rest recognised by the next scan; a photo copied into the
// library folder recognised after the folder watch indexed it; eight languages.
// A copy saved from the editor is recognised as an imported photo is.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The clipboard's text as another program on the display reads it.
std::string clipboard_text() {
  return run_capture({"/usr/bin/python3", "-c",
                          "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
                          "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text(); print(t or '', end='')"});
}

// The real stand-ins where the program looks for its models.
void install_models(const E2EHome& f) {
  const fs::path models = f.data() / "vornelic/onnx";
  fs::create_directories(models);
  for (const char* name : {"ch_PP-OCRv5_det_mobile.onnx", "ch_PP-OCRv5_rec_mobile.onnx"})
    fs::create_symlink(fs::path(VORNELIC_REAL_OCR_MODELS) / name, models / name);
}

nlohmann::json counts(DrivenProgram& app) { return app.invoke("ocr_status")["value"]["counts"]; }

TEST(LiveText, ImportSearchOpenSelectAndCopy) {
  E2EHome f;
  ASSERT_FALSE(create_library(f).empty());
  install_models(f);
  const fs::path photo = f.work / "harbour-sign.jpg";
  run_capture({"convert", "-size", "1600x900", "xc:#f4efe4", "-fill", "#1d2430", "-font", "DejaVu-Sans-Bold",
               "-pointsize", "84", "-annotate", "+120+300", "Harbour Museum", "-font", "DejaVu-Sans", "-pointsize",
               "60", "-annotate", "+120+480", "Opening hours 9-17", photo.string()});

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto status = app.invoke("ocr_status");
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  ASSERT_TRUE(status["value"]["will_recognize"].get<bool>()) << status;

  // Dropped on the window as the desktop's drop reaches the page; the page
  // imports it and then runs the text pass over what the import brought.
  app.js("window.__VORNELIC__.emit('vornelic://drag-drop', {paths: [" + nlohmann::json(photo.string()).dump() +
         "]}); return true;");
  ASSERT_TRUE(app.present("[data-testid=import-panel]", seconds(60))) << app.js("return document.body.innerText;");
  bool recognised = false;
  for (int i = 0; i < 120 && !recognised; ++i) {
    recognised = counts(app) == nlohmann::json::parse(R"({"pending":0,"scanned":1})");
    if (!recognised) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(recognised) << app.invoke("ocr_status") << app.js("return document.body.innerText;");

  // Found by a word of its text (the stand-in model leaves out the space of
  // "Harbour Museum": the word is found as the start of "HarbourMuseum").
  app.click("[data-nav=library]");
  app.js("(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true, cancelable: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=search-input]"));
  app.type("[data-testid=search-input]", "harbour");
  ASSERT_TRUE(app.present("[data-testid=search-photo]", seconds(20))) << app.js("return document.body.innerText;");
  // The result says which of its text matched.
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=search-photo-text] mark')?.textContent.startsWith('Harbour')"))
      << app.js("return document.body.innerText;");
  decoded_shot(app, "live-text-01-search");

  // Opened: the text layer lies over the photo; Mod+A selects its lines.
  app.click("[data-testid=search-input]");
  for (const char* k : {"ArrowDown", "Enter"})
    app.js(std::string("(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: '") + k +
           "', bubbles: true, cancelable: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer-text-layer]", seconds(30))) << app.js("return document.body.innerText;");
  EXPECT_TRUE(app.until("document.querySelectorAll('[data-testid=viewer-text-line]').length === 2"));
  app.js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: true, cancelable: true})); return true;");
  const std::string selected = app.js("return window.getSelection().toString();").get<std::string>();
  EXPECT_NE(selected.find("Harbour"), std::string::npos) << selected;
  EXPECT_NE(selected.find("9-17"), std::string::npos) << selected;
  decoded_shot(app, "live-text-02-selected-light");
  app.click("[data-testid=viewer-copy-text]");
  EXPECT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.length > 0)"));
  const std::string copied = clipboard_text();
  EXPECT_NE(copied.find("Harbour"), std::string::npos) << copied;
  EXPECT_NE(copied.find("Opening"), std::string::npos) << copied;

  // The info panel lists the text; the dark theme shows the same.
  app.click("[data-testid=viewer-info-toggle]");
  ASSERT_TRUE(app.present("[data-testid=viewer-info-text]"));
  EXPECT_NE(app.js("return document.querySelector('[data-testid=viewer-info-text]').innerText;").get<std::string>().find("Museum"),
            std::string::npos);
  app.js("document.documentElement.classList.add('dark'); return true;");
  decoded_shot(app, "live-text-03-info-dark");
}

constexpr const char* kLocales[] = {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"};

std::string row_text(DrivenProgram& app) {
  return app.js("return document.querySelector('[data-testid=text-scan-row]').innerText;").get<std::string>();
}

void row_shot(DrivenProgram& app, const std::string& name) {
  app.js("document.querySelector('[data-testid=text-scan-row]').scrollIntoView({block: 'center'}); return true;");
  decoded_shot(app, name);
}

// A copy saved from the editor is a new photo in the library: the page runs
// the text pass after the save as it does after an import, so the copy does
// not stay waiting.
TEST(LiveText, ACopySavedFromTheEditorIsRecognisedAsAnImportedPhotoIs) {
  E2EHome f;
  ASSERT_FALSE(create_library(f).empty());
  install_models(f);
  const fs::path photo = f.work / "ticket.jpg";
  run_capture({"convert", "-size", "1200x700", "xc:#f4efe4", "-fill", "#1d2430", "-font", "DejaVu-Sans-Bold",
               "-pointsize", "90", "-annotate", "+100+320", "Platform 4", photo.string()});

  Program app;
  ASSERT_TRUE(main_ready(app));
  app.js("window.__VORNELIC__.emit('vornelic://drag-drop', {paths: [" + nlohmann::json(photo.string()).dump() +
         "]}); return true;");
  auto counted = [&](const char* want) {
    for (int i = 0; i < 120; ++i) {
      if (counts(app) == nlohmann::json::parse(want)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  };
  ASSERT_TRUE(counted(R"({"pending":0,"scanned":1})")) << app.invoke("ocr_status");

  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=library-grid]')?.dataset.count) >= 1"));
  app.js("document.querySelector('[data-testid=library-grid] [data-index=\"0\"]').dispatchEvent(new MouseEvent('dblclick', "
         "{bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer-edit]"));
  app.click("[data-testid=viewer-edit]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true'", seconds(60)))
      << app.js("return document.body.innerText;");
  app.js("const i = document.querySelector('[data-testid=slider-adjust-exposure]'); i.value = '0.3';"
         "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  app.click("[data-testid=editor-save-copy]");
  ASSERT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('_edited_1'))",
                        seconds(60)))
      << app.js("return [...document.querySelectorAll('[data-testid=toast]')].map(t => t.innerText).join(' | ');");
  decoded_shot(app, "live-text-04-copy-saved");
  EXPECT_TRUE(counted(R"({"pending":0,"scanned":2})")) << app.invoke("ocr_status");
  app.click("[data-testid=editor-close]");
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=text-scan-row]"));
  row_shot(app, "live-text-05-copy-recognised");
}

// Photos imported through the bridge start no follow-up: they wait for the
// row's Scan now, which shows its progress and stops at a cancel; the next
// scan recognises the rest.
TEST(LiveText, SettingsScanNowShowsProgressAndCancels) {
  E2EHome f;
  ASSERT_FALSE(create_library(f).empty());
  std::vector<fs::path> photos;
  for (int i = 0; i < 10; ++i) {
    photos.push_back(f.work / ("platform-" + std::to_string(i) + ".jpg"));
    run_capture({"convert", "-size", "1600x900", "xc:#f4efe4", "-fill", "#1d2430", "-font", "DejaVu-Sans-Bold",
                 "-pointsize", "84", "-annotate", "+120+300", "Platform " + std::to_string(i + 1), "-font",
                 "DejaVu-Sans", "-pointsize", "60", "-annotate", "+120+480", "Departures " + std::to_string(i * 7 + 3),
                 photos.back().string()});
  }

  Program app;
  ASSERT_TRUE(main_ready(app));
  // No models yet: the row says what is missing and cannot scan.
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=text-needs-model]")) << app.js("return document.body.innerText;");
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=text-scan-now]').disabled;"), true);
  row_shot(app, "live-text-settings-01-no-models");

  install_models(f);
  auto imported = import_files(app, photos);
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  ASSERT_EQ(counts(app), nlohmann::json::parse(R"({"pending":10,"scanned":0})")) << imported;
  app.js("location.reload(); return true;");
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=text-scan-now]')?.disabled === false"))
      << app.js("return document.body.innerText;");
  EXPECT_NE(row_text(app).find("0 recognised, 10 waiting"), std::string::npos) << row_text(app);

  // Scan now: its progress, then a cancel that stops it between photos.
  app.click("[data-testid=text-scan-now]");
  ASSERT_TRUE(app.until("/Recognising [1-9]\\d* of 10/.test(document.querySelector('[data-testid=text-scan-progress]')?.innerText ?? '')",
                        seconds(60)))
      << row_text(app);
  row_shot(app, "live-text-settings-02-scanning");
  app.click("[data-testid=text-scan-cancel]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=text-scan-now]') !== null", seconds(60))) << row_text(app);
  const nlohmann::json stopped = counts(app);
  const int done = stopped["scanned"].get<int>();
  EXPECT_GE(done, 1) << stopped;
  EXPECT_LT(done, 10) << stopped;
  EXPECT_EQ(stopped["pending"].get<int>(), 10 - done) << stopped;
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=text-counts]').innerText.includes('" +
                        std::to_string(done) + " recognised, " + std::to_string(10 - done) + " waiting')"))
      << row_text(app);
  row_shot(app, "live-text-settings-03-cancelled");

  // The next scan takes up the rest.
  app.click("[data-testid=text-scan-now]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=text-counts]')?.innerText.includes('10 recognised, 0 waiting')",
                        seconds(120)))
      << row_text(app);
  EXPECT_EQ(counts(app), nlohmann::json::parse(R"({"pending":0,"scanned":10})"));

  // A photo copied into the library folder from outside: the folder watch
  // indexes it, and the page recognises what that pass brought.
  const fs::path outside = f.work / "outside.jpg";
  run_capture({"convert", "-size", "1600x900", "xc:white", "-fill", "black", "-font", "DejaVu-Sans-Bold", "-pointsize",
               "84", "-annotate", "+120+300", "Left Luggage", outside.string()});
  fs::copy_file(outside, f.library() / "outside.jpg");
  bool followed = false;
  for (int i = 0; i < 120 && !followed; ++i) {
    followed = counts(app) == nlohmann::json::parse(R"({"pending":0,"scanned":11})");
    if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(followed) << app.invoke("ocr_status");

  // The row in every language, and dark.
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    choose_language(app, locale);
    ASSERT_TRUE(app.present("[data-testid=text-counts]"));
    row_shot(app, std::string("live-text-settings-04-") + locale);
  }
  choose_language(app, "en");
  app.js("document.documentElement.classList.add('dark'); return true;");
  row_shot(app, "live-text-settings-05-dark");
}

}  // namespace
}  // namespace vornelic::testing
