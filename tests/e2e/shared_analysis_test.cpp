// Analysis made on one computer shows on another: two program instances with
// homes of their own share one library folder; the first has the generated
// tag, text and face models, analyses two photos and names a person, the
// second has no model at all and shows their texts, tags and people, which it
// took from the artifact files on the share: found by a word of the text, its
// text layer in the viewer, the tags in the search view's picker and in the
// viewer's info, the people grid with the name given on the first and the
// faces' crop images, which the second makes from its own copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kModels = VORNELIC_TEST_MODELS_DIR;

nlohmann::json run_with_channel(DrivenProgram& app, const std::string& cmd) {
  return app.js("const b = window.__VORNELIC__; const ch = b.channel(() => {});"
                "return b.invoke('" + cmd + "', {onEvent: ch, importedSinceUnixMs: null})"
                ".then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));");
}

std::size_t artifacts_in(const fs::path& library, const std::string& kind) {
  std::size_t n = 0;
  const fs::path folder = library / ".vornelic/derived" / kind / "v1";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".cbor") ++n;
  return n;
}

TEST(SharedAnalysis, TextsTagsAndPeopleMadeOnOneComputerShowOnTheOther) {
  // The label vectors of the generated scene model (a test build's own).
  ScopedEnv labels{"VORNELIC_TEST_LABEL_EMBEDDINGS", (kModels / "tags" / "labels.bin").c_str()};
  ScopedEnv test{"VORNELIC_TEST", "1"};
  E2EHome home_a;
  const fs::path library = home_a / "Shared Library";
  ASSERT_FALSE(create_library(library, home_a.data()).empty());
  {
    // a's models where a download puts them.
    const fs::path onnx = home_a.data() / "vornelic" / "onnx";
    fs::create_directories(onnx);
    fs::copy_file(kModels / "tags" / "scene.onnx", onnx / "clip-vit-b-32-visual-int8.onnx");
    fs::copy_file(kModels / "ocr" / "det.onnx", onnx / "ch_PP-OCRv5_det_mobile.onnx");
    fs::copy_file(kModels / "ocr" / "rec_latin.onnx", onnx / "latin_PP-OCRv5_rec_mobile.onnx");
    // Two frontal faces in every photo (the sync tests' generated pair).
    fs::copy_file(kModels / "sync" / "face_detector.onnx", onnx / "scrfd_10g_bnkps.onnx");
    fs::copy_file(kModels / "sync" / "face_embedder.onnx", onnx / "glintr100.onnx");
  }
  // A red and a blue field, each with a dark bar the text model reads as Hello.
  std::vector<fs::path> photos;
  for (const auto& [name, colour] : {std::pair{"red-door.png", "#ff0000"}, std::pair{"blue-sea.png", "#0000ff"}}) {
    (void)convert_to(home_a.work, name,
                     {"-size", "640x480", "xc:" + std::string(colour), "-fill", "#000000", "-draw",
                      "rectangle 120,200 520,280"});
    photos.push_back(home_a.work / name);
  }

  Program a;
  ASSERT_TRUE(main_ready(a));
  auto imported = import_files(a, photos);
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  ASSERT_TRUE(wait_until(seconds(60), [&] { return a.invoke("tags_status")["value"]["counts"]["pending"] == 2; }))
      << a.invoke("tags_status");
  auto tagged = run_with_channel(a, "tags_scan_run");
  ASSERT_TRUE(tagged["ok"].get<bool>()) << tagged;
  EXPECT_EQ(tagged["value"], 2) << tagged;
  auto read = run_with_channel(a, "ocr_scan_run");
  ASSERT_TRUE(read["ok"].get<bool>()) << read;
  EXPECT_EQ(read["value"], 2) << read;
  auto faced = a.js("return window.__VORNELIC__.invoke('people_scan_run', {})"
                    ".then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));");
  ASSERT_TRUE(faced["ok"].get<bool>()) << faced;
  EXPECT_EQ(faced["value"], 2) << faced;
  auto people = a.invoke("people_list", {{"includeHidden", false}});
  ASSERT_TRUE(people["ok"].get<bool>()) << people;
  ASSERT_EQ(people["value"].size(), 2u) << people;  // one person for each photo's colour
  const std::string named = people["value"][0]["id"].get<std::string>();
  auto renamed = a.invoke("people_rename", {{"id", named}, {"name", "Harbour Keeper"}});
  ASSERT_TRUE(renamed["ok"].get<bool>()) << renamed;
  // On a local disk b reads a's operations when it opens: a has written them by then.
  ASSERT_TRUE(wait_until(seconds(20), [&] { return shared_ops(library).find("Harbour Keeper") != std::string::npos; }))
      << "a's name never reached the share";
  EXPECT_EQ(artifacts_in(library, "tags"), 2u);
  EXPECT_EQ(artifacts_in(library, "ocr"), 2u);

  // a's crop images never reach the share (a device killed after its face
  // results went out, or one that makes none): b makes its own.
  ASSERT_GT(fs::remove_all(library / ".vornelic/faces"), 0u);
  // Nor can b make them at first (a file where their folder goes): its grid
  // shows the photos' thumbnails framed on the faces meanwhile.
  const fs::path crops = library / ".vornelic/faces";
  { std::ofstream(crops) << "not a folder"; }

  // Another computer, while a stays open: its own home and device, no model.
  E2EHome home_b;
  Program b;
  ASSERT_TRUE(b.started()) << b.error();
  ASSERT_TRUE(b.present("[data-testid=welcome]"));
  b.click("[data-testid=open-expand]");
  ASSERT_TRUE(b.present("#open-path"));
  b.type("#open-path", library.string());
  b.click("[data-testid=open-library]");
  ASSERT_TRUE(main_ready(b));
  auto status = b.invoke("tags_status");
  EXPECT_FALSE(status["value"]["will_tag"].get<bool>()) << status;  // b could not tag a photo itself
  ASSERT_TRUE(wait_until(seconds(60), [&] {
    auto s = b.invoke("tags_status");
    return s["value"]["counts"]["tagged"] == 2 && s["value"]["counts"]["pending"] == 0;
  })) << b.invoke("tags_status");

  // Found by the word its text model read, with the word marked.
  b.click("[data-nav=library]");
  b.js("(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: "
       "true, bubbles: true, cancelable: true})); return true;");
  ASSERT_TRUE(b.present("[data-testid=search-input]"));
  b.type("[data-testid=search-input]", "hello");
  ASSERT_TRUE(b.until("document.querySelectorAll('[data-testid=search-photo]').length === 2", seconds(20)))
      << b.js("return document.body.innerText;");
  EXPECT_TRUE(b.until("document.querySelector('[data-testid=search-photo-text] mark')?.textContent === 'Hello'"))
      << b.js("return document.body.innerText;");
  decoded_shot(b, "shared-analysis-01-b-finds-a-text");

  // The tags a computed, in b's picker: each finds its photo.
  b.type("[data-testid=search-input]", "");
  ASSERT_TRUE(b.present("[data-testid=tag-picker-toggle]"));
  if (!b.present("[data-testid=tag-picker]", seconds(1))) b.click("[data-testid=tag-picker-toggle]");
  ASSERT_TRUE(b.present("[data-testid=tag-chip][data-tag=dog]"));
  EXPECT_EQ(b.js("return [...document.querySelectorAll('[data-testid=tag-chip]')].map(c => c.dataset.tag).sort();"),
            nlohmann::json::parse(R"(["beach","dog"])"));
  b.click("[data-testid=tag-chip][data-tag=dog]");
  ASSERT_TRUE(b.until("document.querySelectorAll('[data-testid=search-photo]').length === 1 && "
                      "document.querySelector('[data-testid=search-photo-name]').textContent === 'red-door.png'"));
  decoded_shot(b, "shared-analysis-02-b-tag-picker");

  // Opened in b: the text layer over the photo, the tag in the info panel.
  b.js("document.querySelector('[data-testid=search-photo]').dispatchEvent(new MouseEvent('dblclick', {bubbles: "
       "true})); return true;");
  ASSERT_TRUE(b.present("[data-testid=viewer-text-layer]", seconds(30))) << b.js("return document.body.innerText;");
  EXPECT_TRUE(b.until("document.querySelectorAll('[data-testid=viewer-text-line]').length === 1"));
  ASSERT_TRUE(b.present("[data-testid=viewer-info-toggle]"));
  if (!b.present("[data-testid=viewer-tags]", seconds(1))) b.click("[data-testid=viewer-info-toggle]");
  ASSERT_TRUE(b.present("[data-testid=viewer-tag]"));
  EXPECT_EQ(b.js("return [...document.querySelectorAll('[data-testid=viewer-tag]')].map(c => c.textContent);"),
            nlohmann::json::parse(R"(["Dog"])"));
  decoded_shot(b, "shared-analysis-03-b-viewer");

  // The people a found, with the name a gave, in b's grid: each names its
  // cover's crop, whose file the People view makes.
  {
    auto listed = b.invoke("people_list", {{"includeHidden", true}});
    ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
    for (const auto& person : listed["value"]) {
      const fs::path crop = person["cover_crop_path"].get<std::string>();
      EXPECT_EQ(crop.parent_path().parent_path(), crops) << person;
      EXPECT_TRUE(crop.filename().string().ends_with("." + person["cover_face_id"].get<std::string>() + ".webp"))
          << person;
      EXPECT_FALSE(fs::exists(crop)) << person;
    }
  }
  b.click("[data-testid=viewer-close]");
  b.click("[data-nav=people]");
  ASSERT_TRUE(b.until("document.querySelector('[data-testid=people-grid]')?.dataset.count === '2'", seconds(30)))
      << b.invoke("people_list", {{"includeHidden", true}});
  EXPECT_TRUE(b.until("document.querySelector(\"[data-testid=people-grid] .tile[data-person='" + named +
                      "']\")?.dataset.name === 'Harbour Keeper'", seconds(30)))
      << b.invoke("people_list", {{"includeHidden", true}});
  EXPECT_TRUE(b.until("[...document.querySelectorAll('[data-testid=people-grid] .tile img')]"
                      ".filter(i => i.classList.contains('framed') && i.complete && i.naturalWidth > 0).length === 2",
                      seconds(30)))
      << b.js("return document.querySelector('[data-testid=people-grid]').outerHTML;");
  decoded_shot(b, "shared-analysis-04-b-people-before-crops");
  // Once b can make them, the grid shows them.
  ASSERT_TRUE(fs::remove(crops));
  b.click("[data-nav=library]");
  b.click("[data-nav=people]");
  ASSERT_TRUE(b.until("document.querySelector('[data-testid=people-grid]')?.dataset.count === '2'", seconds(30)));
  EXPECT_TRUE(b.until("[...document.querySelectorAll('[data-testid=people-grid] .tile img')]"
                      ".filter(i => !i.classList.contains('framed') && i.complete && i.naturalWidth > 0).length === 2",
                      seconds(30)))
      << b.invoke("people_list", {{"includeHidden", true}});
  decoded_shot(b, "shared-analysis-04-b-people");
}

}  // namespace
}  // namespace vornelic::testing
