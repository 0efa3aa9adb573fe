// The engine built from model files: generated detectors and recognisers with
// known outputs installed in a models folder of their own, loaded the way the
// program loads them, and the malformed and misplaced files each refused with
// a text that names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/download/model_catalogue.h"
#include "core/ocr/engine_loader.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::ocr {
namespace {

namespace fs = std::filesystem;

// A white photo with black bars: the generated detector reads darkness as text.
util::RgbaImage photo_with_bars(std::uint32_t w, std::uint32_t h,
                                const std::vector<std::array<std::uint32_t, 4>>& bars) {
  // Filling with 255 makes the photo white and opaque at once; the bars then clear only the three
  // colour bytes. A bar is x, y, width, height and must lie inside the photo, as nothing clips it.
  util::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
  for (const auto& [x0, y0, bw, bh] : bars)
    for (std::uint32_t y = y0; y < y0 + bh; ++y)
      for (std::uint32_t x = x0; x < x0 + bw; ++x)
        for (int c = 0; c < 3; ++c) img.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0;
  return img;
}

// Each test gets a fresh fixture and so an empty models folder holding only the runtime link.
// Tests install the models they need first and call load afterwards, since load works from what is
// in the folder at that moment.
class OcrEngineModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from the set for all packs keeps the program's own file list; only the folders are
    // changed.
    auto set = engine::model_files_for_packs(model_catalogue::kAllPacks);
    ASSERT_TRUE(set.has_value());
    set_ = *set;
    set_.models_dir = dir_.path() / "onnx";
    set_.program_dir.clear();
    fs::create_directories(set_.models_dir);
    // The runtime where the download puts it.
    fs::create_symlink(testing::ort_library(), set_.models_dir / "libonnxruntime.so");
  }
  // Puts a generated model under any file name, which is how tests place the wrong model
  // somewhere. Overwriting lets a test swap a model between loads; without it copy_file throws
  // when the name is taken.
  void install(std::string_view model, const std::string& as) {
    fs::copy_file(testing::test_model("ocr", model), set_.models_dir / as, fs::copy_options::overwrite_existing);
  }
  static std::string detector_name() { return model_catalogue::text_detector().file_name; }
  static std::string pack_file(OcrPack pack) { return model_catalogue::text_recognizer(pack).file_name; }
  std::string path_of(const std::string& name) const { return (set_.models_dir / name).string(); }
  Result<std::shared_ptr<const OcrEngine>, std::string> load() const {
    return engine::load_ocr_engine(set_, {1, false});
  }

  testing::TempDir dir_;
  model_download::ModelSet set_;
};

TEST_F(OcrEngineModels, ABarBecomesOneLineSpelledByThePack) {
  install("det", detector_name());
  install("rec_latin", pack_file(OcrPack::latin));
  // The set lists files for every pack, but only the one on disk is reported, and the absent packs
  // do not stop the load.
  EXPECT_EQ(engine::installed_packs(set_), std::vector<OcrPack>{OcrPack::latin});
  auto engine = load();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // Pixels x 40..139, y 30..45: a 99 x 15 rectangle grown by 1.5 * area / perimeter.
  const auto lines = (*engine)->recognize(photo_with_bars(320, 96, {{40, 30, 100, 16}}));
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, "Hello");
  EXPECT_FLOAT_EQ((*lines)[0].confidence, 0.9f);
  // Area 99 * 15 = 1485 over perimeter 2 * (99 + 15) = 228, times 1.5, gives about 9.77, so the
  // box runs from about (30.2, 20.2) to (148.8, 54.8). Corners go top left, top right, bottom
  // right, bottom left. Both sides of the photo are multiples of 32 below 960, so no scaling
  // enters the numbers.
  const float d = 1.5f * 99 * 15 / 228;
  const std::array<float, 8> expected{40 - d, 30 - d, 139 + d, 30 - d, 139 + d, 45 + d, 40 - d, 45 + d};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR((*lines)[0].quad[i], expected[i], 1e-3) << i;
  // Two bars on one row read left to right; a white photo has no lines.
  const auto two = (*engine)->recognize(photo_with_bars(640, 96, {{340, 34, 100, 16}, {40, 30, 100, 16}}));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_LT((*two)[0].quad[0], (*two)[1].quad[0]);
  const auto none = (*engine)->recognize(photo_with_bars(64, 64, {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(OcrEngineModels, EveryPackReadsAndEqualVotesGoToTheLaterPack) {
  install("det", detector_name());
  install("rec_latin", pack_file(OcrPack::latin));
  install("rec_cjk", pack_file(OcrPack::cjk));
  install("rec_cyrillic", pack_file(OcrPack::cyrillic));
  auto engine = load();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto lines = (*engine)->recognize(photo_with_bars(320, 96, {{40, 30, 100, 16}}));
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  // Three recognisers read the one bar, yet it stays one line: the packs compete for a line and do
  // not add one each.
  ASSERT_EQ(lines->size(), 1u);
  // Two steps each at 0.9: cjk and cyrillic tie, and the later pack takes it.
  EXPECT_EQ((*lines)[0].text, "ми");
}

TEST_F(OcrEngineModels, WhatIsMissingOrMisplacedIsNamed) {
  struct Case {
    const char* name;
    // Pairs of a generated model and the file name it is installed under. An empty model name
    // writes plain text there instead.
    std::vector<std::pair<std::string_view, std::string>> files;
    std::string error;  // exact, or a prefix ending in "…"
  };
  const std::string latin = pack_file(OcrPack::latin);
  const std::string cjk = pack_file(OcrPack::cjk);
  const std::string det = detector_name();
  // With nothing installed both the detector and a pack are missing, and the detector is the one
  // reported. In the shapes, -1 is a dimension the model leaves open. A file can have the right
  // shape and still be refused for the letters in its dictionary or for a class count that does
  // not match it.
  const Case cases[] = {
      {"nothing installed", {}, std::string(engine::kDetectorMissing)},
      {"detector only", {{"det", det}}, std::string(engine::kNoPack)},
      {"a pack without the detector", {{"rec_latin", latin}}, std::string(engine::kDetectorMissing)},
      {"no dictionary",
       {{"det", det}, {"rec_no_character", latin}},
       "could not load the OCR model: " + path_of(latin) + " carries no `character` dictionary in its metadata"},
      {"a detector in a recogniser's place",
       {{"det", det}, {"det_with_character", latin}},
       "could not load the OCR model: " + path_of(latin) +
           " is not a text recogniser: it takes [1, 3, -1, -1] and gives [1, 1, -1, -1], a recogniser takes "
           "[1, 3, 48, width] and gives [1, steps, classes]"},
      {"a recogniser in the detector's place",
       {{"rec_latin", det}, {"rec_latin", latin}},
       "could not load the OCR model: " + path_of(det) +
           " is not a text detector: it takes [1, 3, 48, -1] and gives [1, 11, 64], a detector takes "
           "[1, 3, height, width] and gives [1, 1, height, width]"},
      {"another pack's file",
       {{"det", det}, {"rec_cyrillic", latin}},
       "could not load the OCR model: " + path_of(latin) +
           " is not the latin recogniser: its dictionary holds Cyrillic letters"},
      {"the latin file in the cjk place",
       {{"det", det}, {"rec_latin", cjk}},
       "could not load the OCR model: " + path_of(cjk) + " is not the cjk recogniser: its dictionary holds no CJK characters"},
      {"an output of two dimensions",
       {{"det", det}, {"rec_flat", latin}},
       "could not load the OCR model: " + path_of(latin) +
           " is not a text recogniser: it takes [1, 3, 48, -1] and gives [1, 40], a recogniser takes "
           "[1, 3, 48, width] and gives [1, steps, classes]"},
      {"a declared class count that is not the dictionary's",
       {{"det", det}, {"rec_classes", latin}},
       "could not load the OCR model: " + path_of(latin) + " does not fit its dictionary: it emits 65 classes, the dictionary has 64"},
      {"a file that is no model", {{"det", det}, {"", latin}}, "could not load the OCR model: " + path_of(latin) + ": …"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's models, which could otherwise stand in for a file this case
    // leaves out. The runtime link stays, as no model can be opened without it.
    for (const auto& entry : fs::directory_iterator(set_.models_dir))
      if (entry.path().filename() != "libonnxruntime.so") fs::remove(entry.path());
    for (const auto& [model, as] : c.files) {
      // The stream is a temporary, so the file is closed and complete at the end of this
      // statement, before load reads it.
      if (model.empty()) std::ofstream(set_.models_dir / as) << "not a model at all";
      else install(model, as);
    }
    const auto engine = load();
    ASSERT_FALSE(engine.has_value()) << c.name;
    // The ellipsis takes three bytes in UTF-8, hence the 3. It marks messages whose tail is not
    // fixed by this test.
    if (c.error.ends_with("…")) EXPECT_TRUE(engine.error().starts_with(c.error.substr(0, c.error.size() - 3)))
        << c.name << ": " << engine.error();
    else EXPECT_EQ(engine.error(), c.error) << c.name;
  }
}

TEST_F(OcrEngineModels, ModelsThatAnswerWronglyFailTheirStage) {
  struct Case {
    std::string_view detector, recogniser;
    std::string error;  // exact, or a prefix ending in "…"
  };
  // A 320 x 32 photo goes in unscaled, so 320 * 32 = 10240 probabilities are expected; 9920 is 320
  // * 31, one row short.
  const Case cases[] = {
      {"det_short", "rec_latin", "text detection failed: probability map has 9920 values, expected 10240"},
      {"det_nan", "rec_latin", "text detection failed: …"},
      {"det", "rec_nan", "text recognition failed: …"},
  };
  for (const Case& c : cases) {
    install(c.detector, detector_name());
    install(c.recogniser, pack_file(OcrPack::latin));
    auto engine = load();
    // Loading has to succeed here: these models are accepted by the load checks and their bad
    // output shows only when recognize runs them.
    ASSERT_TRUE(engine.has_value()) << c.recogniser << ": " << engine.error();
    const auto lines = (*engine)->recognize(photo_with_bars(320, 32, {{40, 8, 100, 16}}));
    ASSERT_FALSE(lines.has_value()) << c.detector << " " << c.recogniser;
    const std::string text = lines.error().display();
    if (c.error.ends_with("…")) EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    else EXPECT_EQ(text, c.error);
  }
  // Blank and unsure readings are no lines, not errors.
  for (const std::string_view rec : {"rec_blank", "rec_latin_unsure"}) {
    install("det", detector_name());
    install(rec, pack_file(OcrPack::latin));
    auto engine = load();
    ASSERT_TRUE(engine.has_value());
    // The same photo and detector gave the recogniser a bar to read in the case above, so an empty
    // result here comes from the reading being dropped, not from nothing being detected.
    const auto lines = (*engine)->recognize(photo_with_bars(320, 32, {{40, 8, 100, 16}}));
    ASSERT_TRUE(lines.has_value()) << rec;
    EXPECT_TRUE(lines->empty()) << rec;
  }
}

}  // namespace
}  // namespace vornelic::ocr
