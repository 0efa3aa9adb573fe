// Automatic tags in the real program with the generated scene encoder and
// label vectors (the test path): photos imported, tagged, a tag picked in the
// search view finds its photo, the viewer's chip opens that search; and the
// shipped build without label vectors, which says tagging is not available.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kModels = fs::path(VORNELIC_TEST_MODELS_DIR) / "tags";
constexpr const char* kLocales[] = {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"};

nlohmann::json scan(DrivenProgram& app) {
  return app.js(
      "const b = window.__VORNELIC__; const events = []; const ch = b.channel((e) => events.push(e));"
      "return b.invoke('tags_scan_run', {onEvent: ch, importedSinceUnixMs: null})"
      ".then(v => ({ok: true, value: v, events}), e => ({ok: false, error: String(e)}));");
}

// A flat-coloured picture written as dir/name.
fs::path made(const TempDir& dir, const std::string& name, const std::string& size, const std::string& colour) {
  (void)convert_to(dir, name, {"-size", size, "xc:" + colour});
  return dir / name;
}

void language(DrivenProgram& app, const std::string& locale) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=language]"));
  app.choose("[data-testid=language]", locale);
  ASSERT_TRUE(app.until("document.documentElement.lang === '" + locale + "'"));
}

void theme(DrivenProgram& app, const std::string& mode) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-theme-mode=" + mode + "]"));
  app.click("[data-theme-mode=" + mode + "]");
}

struct TaggingHome {
  E2EHome home;
  ScopedEnv labels{"VORNELIC_TEST_LABEL_EMBEDDINGS", (kModels / "labels.bin").c_str()};
  ScopedEnv test{"VORNELIC_TEST", "1"};
  TaggingHome() {
    // The scene model placed in the models folder by hand, as a user would.
    const fs::path onnx = home.data() / "vornelic" / "onnx";
    fs::create_directories(onnx);
    fs::copy_file(kModels / "scene.onnx", onnx / "clip-vit-b-32-visual-int8.onnx");
  }
};

TEST(Tags, ImportedPhotosAreTaggedAndFoundByTheirTag) {
  TaggingHome t;
  ASSERT_FALSE(create_library(t.home).empty());
  const fs::path red = made(t.home.work, "red-door.png", "640x480", "#ff0000");
  const fs::path green = made(t.home.work, "green-field.png", "640x480", "#00ff00");
  const fs::path teal = made(t.home.work, "teal-lagoon.png", "480x640", "#00fff9");

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto imported = import_files(app, {red, green, teal});
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;

  // The import makes the 512-pixel thumbnails behind its reply: the pass takes
  // up only the photos that have one.
  nlohmann::json status;
  for (int i = 0; i < 120; ++i) {
    status = app.invoke("tags_status");
    ASSERT_TRUE(status["ok"].get<bool>()) << status;
    if (status["value"]["counts"]["pending"] == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(status["value"]["counts"]["pending"], 3) << status;
  EXPECT_EQ(status["value"]["labels_available"], true) << status;
  EXPECT_EQ(status["value"]["will_tag"], true) << status;
  auto ran = scan(app);
  ASSERT_TRUE(ran["ok"].get<bool>()) << ran;
  EXPECT_EQ(ran["value"], 3) << ran;
  EXPECT_EQ(ran["events"].front(), nlohmann::json::parse(R"({"type":"started","total":3})"));
  EXPECT_EQ(ran["events"].back(), nlohmann::json::parse(R"({"type":"finished","scanned":3,"cancelled":false})"));

  // Settings: what is tagged and what waits, scanning allowed.
  app.js("location.reload(); return true;");
  ASSERT_TRUE(main_ready(app));
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=tag-counts]"));
  EXPECT_NE(app.js("return document.querySelector('[data-testid=tag-counts]').textContent;").get<std::string>().find(
                "3 tagged, 0 waiting"),
            std::string::npos);
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=tag-scan-now]').disabled;"), false);
  app.js("document.querySelector('[data-testid=tag-scan-row]').scrollIntoView({block: 'center'}); return true;");
  decoded_shot(app, "tags-settings-ready");

  // The search view's picker lists the tags with their counts by theme.
  app.click("nav.sidebar button.search");
  ASSERT_TRUE(app.present("[data-testid=tag-picker-toggle]"));
  app.click("[data-testid=tag-picker-toggle]");
  ASSERT_TRUE(app.present("[data-testid=tag-chip][data-tag=dog]"));
  EXPECT_EQ(app.js("return [...document.querySelectorAll('[data-testid=tag-chip]')].map(c => c.dataset.tag).sort();"),
            nlohmann::json::parse(R"(["beach","cat","dog"])"));
  decoded_shot(app, "tags-01-picker");

  app.click("[data-testid=tag-chip][data-tag=dog]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 1"));
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=search-photo-name]').textContent;"), "red-door.png");
  decoded_shot(app, "tags-02-dog");

  // Beach and cat together: the teal photo only. With a text: both must match.
  // The picker lists its chips afresh after each change: wait for the chip before clicking it.
  app.click("[data-testid=tag-chip][data-tag=dog]");
  ASSERT_TRUE(app.present("[data-testid=tag-chip][data-tag=beach]"));
  app.click("[data-testid=tag-chip][data-tag=beach]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 1"));
  ASSERT_TRUE(app.present("[data-testid=tag-chip][data-tag=cat]"));
  app.click("[data-testid=tag-chip][data-tag=cat]");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 1 && "
                        "document.querySelector('[data-testid=search-photo-name]').textContent === 'teal-lagoon.png'"));
  app.type("[data-testid=search-input]", "lagoon");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 1"));
  app.type("[data-testid=search-input]", "door");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=search-empty]') !== null"));

  // The viewer names the photo's tags; a chip opens the search for that tag.
  app.type("[data-testid=search-input]", "");
  app.click("[data-testid=tag-chip][data-tag=beach]");
  app.click("[data-testid=tag-chip][data-tag=cat]");
  app.type("[data-testid=search-input]", "teal");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 1"));
  app.js("document.querySelector('[data-testid=search-photo]').dispatchEvent(new MouseEvent('dblclick', {bubbles: "
         "true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer-info-toggle]"));
  app.click("[data-testid=viewer-info-toggle]");
  ASSERT_TRUE(app.present("[data-testid=viewer-tag]"));
  EXPECT_EQ(app.js("return [...document.querySelectorAll('[data-testid=viewer-tag]')].map(c => c.textContent);"),
            nlohmann::json::parse(R"(["Cat","Beach"])"));
  decoded_shot(app, "tags-03-viewer-chips");
  app.click("[data-testid=viewer-tag]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer-tags]') === null && "
                        "document.querySelectorAll('[data-testid=tag-chosen] button').length === 1"));
  app.type("[data-testid=search-input]", "");
  ASSERT_TRUE(app.until("document.querySelectorAll('[data-testid=search-photo]').length === 2"));

  // A photo put into the library folder from outside: the folder watch indexes
  // it, and the page tags it as it tags an import's photos.
  const fs::path dropped = made(t.home.work, "red-roof.png", "500x400", "#ff0000");
  fs::create_directories(t.home.library() / "Dropped");
  fs::copy_file(dropped, t.home.library() / "Dropped" / "red-roof.png");
  ASSERT_TRUE(wait_until(seconds(60), [&] {
    auto s = app.invoke("tags_status")["value"]["counts"];
    return s["tagged"] == 4 && s["pending"] == 0;
  })) << app.invoke("tags_status");
  {
    auto found = app.invoke("albums_search_query", {{"query", "roof"}})["value"]["photos"]["rows"];
    ASSERT_EQ(found.size(), 1u) << found;
    auto tags = app.invoke("tags_for_asset", {{"id", found[0]["id"]}, {"locale", "en"}});
    ASSERT_TRUE(tags["ok"].get<bool>()) << tags;
    EXPECT_EQ(tags["value"].size(), 1u) << tags;
  }

  // Long names in every language, light and dark: labels with long names
  // added to the red photo, as another device's results would be.
  app.quit();
  {
    auto pool = open_catalog_file(find_catalog(t.home.data()));
    exec_sql(*pool,
             std::string_view("INSERT INTO asset_tags (asset_id, label_id, probability) SELECT a.id, l.column1, 0.2 "
                              "FROM assets a, (VALUES ('amusement_park'), ('hot_air_balloon'), "
                              "('musical_instrument')) l WHERE a.filename = 'red-door.png'"));
  }
  Program again;
  ASSERT_TRUE(main_ready(again));
  for (const char* mode : {"light", "dark"}) {
    theme(again, mode);
    for (const char* locale : kLocales) {
      SCOPED_TRACE(locale);
      language(again, locale);
      again.click("nav.sidebar button.search");
      ASSERT_TRUE(again.present("[data-testid=tag-picker-toggle]"));
      if (!again.present("[data-testid=tag-picker]", seconds(1))) again.click("[data-testid=tag-picker-toggle]");
      ASSERT_TRUE(again.present("[data-testid=tag-chip][data-tag=hot_air_balloon]"));
      decoded_shot(again, std::string("tags-picker-") + mode + "-" + locale);
      const std::string l = locale;
      if (std::string(mode) == "dark" && (l == "de" || l == "hu" || l == "ru")) {
        again.click("[data-testid=tag-chip][data-tag=hot_air_balloon]");
        ASSERT_TRUE(again.until("document.querySelectorAll('[data-testid=search-photo]').length === 1"));
        again.js("document.querySelector('[data-testid=search-photo]').dispatchEvent(new MouseEvent('dblclick', "
                 "{bubbles: true})); return true;");
        ASSERT_TRUE(again.present("[data-testid=viewer-info-toggle]"));
        if (!again.present("[data-testid=viewer-tags]", seconds(2))) again.click("[data-testid=viewer-info-toggle]");
        ASSERT_TRUE(again.until("document.querySelectorAll('[data-testid=viewer-tag]').length === 4"));
        decoded_shot(again, "tags-viewer-" + l);
        again.click("[data-testid=viewer-close]");
        again.click("[data-testid=tag-chip][data-tag=hot_air_balloon]");
      }
    }
  }
  language(again, "en");
  again.quit();
}

// The shipped build carries no label vectors: the status says why, a scan is
// refused with the reason and nothing is marked tagged.
TEST(Tags, WithoutLabelVectorsTaggingSaysItIsNotAvailable) {
  E2EHome home;
  ScopedEnv no_labels{"VORNELIC_TEST_LABEL_EMBEDDINGS", nullptr};
  ASSERT_FALSE(create_library(home).empty());
  const fs::path red = made(home.work, "red.png", "320x240", "#ff0000");
  Program app;
  ASSERT_TRUE(main_ready(app));
  ASSERT_TRUE(import_files(app, {red})["ok"].get<bool>());
  auto status = app.invoke("tags_status");
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  const std::string reason =
      "tagging is not available in this build: it carries no label vectors (a build adds them with "
      "-DVORNELIC_LABEL_EMBEDDINGS=<file>)";
  EXPECT_EQ(status["value"]["labels_available"], false);
  EXPECT_EQ(status["value"]["will_tag"], false);
  EXPECT_EQ(status["value"]["unavailable_reason"], reason);
  auto ran = scan(app);
  EXPECT_FALSE(ran["ok"].get<bool>());
  EXPECT_NE(ran["error"].get<std::string>().find(reason), std::string::npos) << ran;
  auto counts = app.invoke("tags_status");
  EXPECT_EQ(counts["value"]["counts"]["tagged"], 0);
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=tags-unavailable]"));
  // The user reads a sentence in their language; the build's reason stays in the log.
  const std::string shown =
      app.js("return document.querySelector('[data-testid=tags-unavailable]').textContent;").get<std::string>();
  EXPECT_NE(shown.find("Automatic tags are not available in this version."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("VORNELIC_LABEL_EMBEDDINGS"), std::string::npos) << shown;
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=tag-scan-now]').disabled;"), true);
  for (const char* mode : {"light", "dark"}) {
    theme(app, mode);
    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.present("[data-testid=tags-unavailable]"));
    app.js("document.querySelector('[data-testid=tag-scan-row]').scrollIntoView({block: 'center'}); return true;");
    decoded_shot(app, std::string("tags-settings-not-available-") + mode);
  }
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
