// Text in photos in the real program with the real stand-in models: a photo
// of printed text imported, recognised by the pass that follows an import,
// found by a word in it, opened, its text layer selected with Mod+A and
// copied to the clipboard; light and dark.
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

// A command with a channel through the page's bridge; the reply, its messages dropped.
nlohmann::json invoke_with_channel(DrivenProgram& app, const std::string& cmd, nlohmann::json args) {
  return app.js_async(
      "const done = arguments[arguments.length - 1]; const b = window.__VORNELIC__;"
      "const ch = b.channel(() => {}); const a = arguments[1]; a.onEvent = ch;"
      "b.invoke(arguments[0], a).then(v => { b.unchannel(ch.id); done({ok: true, value: v}); },"
      " e => { b.unchannel(ch.id); done({ok: false, error: String(e)}); });",
      nlohmann::json::array({cmd, args}));
}

TEST(LiveText, ImportSearchOpenSelectAndCopy) {
  E2EHome f;
  ASSERT_FALSE(create_library(f).empty());
  // The real stand-ins where the program looks for its models.
  const fs::path models = f.data() / "vornelic/onnx";
  fs::create_directories(models);
  for (const char* name : {"ch_PP-OCRv5_det_mobile.onnx", "ch_PP-OCRv5_rec_mobile.onnx"})
    fs::create_symlink(fs::path(VORNELIC_REAL_OCR_MODELS) / name, models / name);
  const fs::path photo = f.work / "harbour-sign.jpg";
  run_capture({"convert", "-size", "1600x900", "xc:#f4efe4", "-fill", "#1d2430", "-font", "DejaVu-Sans-Bold",
               "-pointsize", "84", "-annotate", "+120+300", "Harbour Museum", "-font", "DejaVu-Sans", "-pointsize",
               "60", "-annotate", "+120+480", "Opening hours 9-17", photo.string()});

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto status = app.invoke("ocr_status");
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  ASSERT_TRUE(status["value"]["will_recognize"].get<bool>()) << status;

  // The import, then the follow-up pass over what it brought.
  const std::int64_t started = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto imported = invoke_with_channel(app, "import_paths",
                                      {{"paths", {photo.string()}}, {"importerOffsetMinutes", 0}, {"runId", "live-text"}});
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  // The photo catalogued and waiting for its text (a loaded machine can still
  // be finishing the import when the reply comes).
  bool waiting = false;
  for (int i = 0; i < 60 && !waiting; ++i) {
    waiting = app.invoke("ocr_status")["value"]["counts"]["pending"] == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(waiting) << app.invoke("ocr_status") << imported;
  auto scanned = invoke_with_channel(app, "ocr_scan_run", {{"importedSinceUnixMs", started}});
  ASSERT_TRUE(scanned["ok"].get<bool>()) << scanned;
  EXPECT_EQ(scanned["value"], 1) << imported;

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

}  // namespace
}  // namespace vornelic::testing
