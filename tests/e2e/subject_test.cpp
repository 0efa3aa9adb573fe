// Select Subject in the real program with the real stand-in segmenter: the
// cat's subject shown over the photo in the viewer (light and dark), the
// cut-out exported, and the PNG's alpha checked against the stored mask; then
// the background removed in the editor and saved as a copy, whose alpha is
// the same mask's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/download/model_catalogue.h"
#include "core/editor/mask_file.h"
#include "core/library/paths.h"
#include "core/query/asset_image.h"
#include "tests/e2e/program.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct AlphaAgainstMask {
  std::size_t off = 0;     // pixels whose alpha is more than one step from the mask's
  std::size_t opaque = 0;  // alpha >= 200
  std::size_t clear = 0;   // alpha <= 20
};

// The PNG's alpha against the mask sampled at each pixel centre, as the
// cut-out and the editor's background removal sample it.
AlphaAgainstMask compare_alpha(const util::RgbaImage& png, const editor::SubjectMask& mask) {
  AlphaAgainstMask a;
  for (std::uint32_t y = 0; y < png.height; ++y)
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const float m = editor::mask::sample_mask(mask, editor::mask::pixel_centre(x, png.width),
                                                editor::mask::pixel_centre(y, png.height));
      const int want = static_cast<int>(std::round(255.0f * m));
      const int alpha = png.pixel(x, y)[3];
      a.off += std::abs(alpha - want) > 1;
      a.opaque += alpha >= 200;
      a.clear += alpha <= 20;
    }
  return a;
}

std::string toasts(DrivenProgram& app) {
  return app.js("return [...document.querySelectorAll('[data-testid=toast]')].map(t => t.innerText).join(' | ');")
      .get<std::string>();
}

TEST(Subject, SelectTheCatAndExportItsCutout) {
  E2EHome f;
  const fs::path catalog = create_library(f);
  ASSERT_FALSE(catalog.empty());
  const fs::path cat = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
  AssetRow r;
  r.id = Uuid::new_v4().to_string();
  r.hash = hash::ContentHash::of_bytes(r.id);
  r.filename = "chelsea.png";
  r.original_path = "2024/chelsea.png";
  r.width = 451;
  r.height = 300;
  r.mime_type = "image/png";
  r.capture_time = 1'700'000'000'000;
  fs::create_directories(f.library() / "2024");
  fs::copy_file(cat, f.library() / r.original_path);
  const fs::path thumb = library::thumbnail_path(f.library(), r.hash, 512);
  fs::create_directories(thumb.parent_path());
  run_capture({"convert", cat.string(), "-resize", "512x512", thumb.string()});
  {
    auto pool = open_catalog_file(catalog);
    insert_assets(*pool, {r});
    insert_thumb_rows(*pool, f.library(), std::vector<AssetRow>{r});
    pool->close();
  }
  // The model where the program looks; the runtime lies beside the program.
  const fs::path models = f.data() / "vornelic" / "onnx";
  fs::create_directories(models);
  fs::copy_file(VORNELIC_REAL_SUBJECT_MODEL, models / model_catalogue::subject_segmenter().file_name);

  Program app;
  ASSERT_TRUE(main_ready(app));
  auto status = app.invoke("subject_models_status", nlohmann::json::object());
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  EXPECT_EQ(status["value"]["will_segment"], true) << status;

  app.click("[data-nav=library]");
  ASSERT_TRUE(app.present("[data-mode=all]"));
  app.click("[data-mode=all]");
  const std::string tile = "[data-testid=library-grid] .tile[data-index='0']";
  ASSERT_TRUE(app.present(tile));
  app.js("document.querySelector(\"" + tile + "\").dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  ASSERT_TRUE(app.present("[data-testid=viewer-select-subject]"));
  app.click("[data-testid=viewer-select-subject]");
  const bool shown = app.present("[data-testid=viewer-subject-highlight]", seconds(90));
  EXPECT_TRUE(shown) << app.js("return [...document.querySelectorAll('[data-testid=toast]')].map(t => t.innerText);");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(app.present("[data-testid=viewer-cutout-export]"));
  app.js("document.documentElement.classList.add('dark'); return true;");
  decoded_shot(app, "subject-01-viewer-highlight-dark");
  app.js("document.documentElement.classList.remove('dark'); return true;");
  decoded_shot(app, "subject-02-viewer-highlight-light");

  // The export picks the name; its alpha is the stored mask resampled.
  TempDir out;
  auto exported = app.invoke("subject_cutout_export", {{"id", r.id}, {"destDir", out.path().string()}});
  ASSERT_TRUE(exported["ok"].get<bool>()) << exported;
  const fs::path written = exported["value"].get<std::string>();
  EXPECT_EQ(written, out / "chelsea Subject.png");
  auto mask = editor::mask_file::read(f.library(), r.hash);
  ASSERT_TRUE(mask) << mask.error();
  EXPECT_EQ(mask->width, 1024u);
  // The page receives the stored mask as bytes, not as an object of numbered keys.
  auto received = app.js_async(
      "const [id, done] = arguments; window.__VORNELIC__.invoke('subject_mask', {id}).then("
      "r => done([Object.prototype.toString.call(r), r.byteLength ?? null]), e => done(['failed', String(e)]));",
      {r.id});
  EXPECT_EQ(received, nlohmann::json::array({"[object Uint8Array]", 8 + 1024 * 1024})) << received.dump().substr(0, 300);
  auto png = query::asset_image::decode_oriented({read_text(written), written, 1});
  ASSERT_TRUE(png) << png.error();
  ASSERT_EQ(png->width, 451u);
  ASSERT_EQ(png->height, 300u);
  const AlphaAgainstMask cut = compare_alpha(*png, *mask);
  EXPECT_EQ(cut.off, 0u);
  EXPECT_GT(cut.opaque, 451u * 300u / 2);  // the cat fills most of the photo
  EXPECT_GT(cut.clear, 1000u);             // the background on the right
  // A second export never replaces the first.
  auto again = app.invoke("subject_cutout_export", {{"id", r.id}, {"destDir", out.path().string()}});
  ASSERT_TRUE(again["ok"].get<bool>()) << again;
  EXPECT_EQ(again["value"], (out / "chelsea Subject (1).png").string());

  // The editor on the same photo: Select Subject finds the stored mask,
  // Remove Background makes the rest transparent, and the copy is a PNG
  // beside the photo whose alpha is that mask's.
  press_key(app, "e");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true'", seconds(30)));
  app.click("[data-tool=subject]");
  ASSERT_TRUE(app.present("[data-testid=select-subject]"));
  app.click("[data-testid=select-subject]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=remove-background]')?.disabled === false", seconds(30)))
      << app.js("return document.querySelector('[data-testid=subject-failure]')?.innerText ?? '';");
  app.click("[data-testid=remove-background]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=remove-background]').classList.contains('on')"));
  // The preview shows the removal: its top-right corner (background) clear,
  // its centre (the cat) opaque.
  ASSERT_TRUE(app.until(R"((() => { const c = document.querySelector('[data-testid=editor-preview]');
      const g = c.getContext('2d'); const corner = g.getImageData(c.width - 3, 2, 1, 1).data[3];
      const mid = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data[3];
      return corner <= 20 && mid >= 200; })())", seconds(20)));
  decoded_shot(app, "subject-03-editor-background-removed-light");
  app.js("document.documentElement.classList.add('dark'); return true;");
  decoded_shot(app, "subject-04-editor-background-removed-dark");
  app.js("document.documentElement.classList.remove('dark'); return true;");
  app.click("[data-testid=editor-save-copy]");
  ASSERT_TRUE(app.until("[...document.querySelectorAll('[data-testid=toast]')].some(t => t.innerText.includes('_edited_1'))",
                        seconds(60)))
      << toasts(app);
  const fs::path copy = f.library() / "2024" / "chelsea_edited_1.png";
  ASSERT_TRUE(fs::exists(copy)) << toasts(app);
  auto saved = query::asset_image::decode_oriented({read_text(copy), copy, 1});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->width, 451u);
  ASSERT_EQ(saved->height, 300u);
  const AlphaAgainstMask removed = compare_alpha(*saved, *mask);
  EXPECT_EQ(removed.off, 0u);
  EXPECT_EQ(removed.opaque, cut.opaque);
  EXPECT_EQ(removed.clear, cut.clear);
  // The colours are the photo's own, also where they became transparent.
  auto photo = query::asset_image::decode_oriented({read_text(f.library() / r.original_path), r.original_path, 1});
  ASSERT_TRUE(photo);
  std::size_t colour_changed = 0;
  for (std::size_t i = 0; i < photo->pixels.size(); i += 4)
    colour_changed += !std::equal(photo->pixels.begin() + i, photo->pixels.begin() + i + 3, saved->pixels.begin() + i);
  EXPECT_EQ(colour_changed, 0u);
  decoded_shot(app, "subject-05-editor-copy-saved");
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing
