// The detector and embedder over real runtime sessions of generated models
// whose outputs are known, and the malformed layouts each refuses.
#include <gtest/gtest.h>

#include "core/faces/embedding.h"
#include "core/faces/face_models.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::faces {
namespace {

util::RgbaImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return util::RgbaImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, v)};
}

Result<std::vector<FaceDetection>, ModelError> detect_with(std::string_view model, const util::RgbaImage& image) {
  return ScrfdDetector(testing::test_session("faces", model)).detect(image);
}

TEST(ScrfdDetector, DecodesTheNineOutputsByPosition) {
  // A 1280 x 960 photo is letterboxed at scale 0.5: the model's boxes double.
  const auto found = detect_with("detector", grey(1280, 960, 100));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  const FaceDetection& a = (*found)[0];
  EXPECT_EQ(a.score, 0.9f);
  EXPECT_EQ(a.x, -16.0f);
  EXPECT_EQ(a.y, 0.0f);
  EXPECT_EQ(a.w, 48.0f);
  EXPECT_EQ(a.h, 64.0f);
  EXPECT_EQ(a.landmarks[0], 8.0f);   // (0.5 + 0) * 8 / 0.5
  EXPECT_EQ(a.landmarks[1], 24.0f);  // (0.5 + 1) * 8 / 0.5
  const FaceDetection& b = (*found)[1];
  EXPECT_EQ(b.score, 0.7f);
  EXPECT_EQ(b.x, (4 - 0.5f) * 32 * 2);
}

TEST(ScrfdDetector, MalformedModelsGiveTheirErrors) {
  struct Case {
    const char* model;
    std::string text;
  } cases[] = {
      {"detector_8_outputs", "inference error: expected 9 outputs from the SCRFD model (3 strides × {scores, bbox, kps}), got 8"},
      {"detector_short_scores", "inference error: `scores` output for grid 80 has 12799 values, expected 12800"},
  };
  for (const auto& c : cases) {
    const auto found = detect_with(c.model, grey(640, 480, 0));
    ASSERT_FALSE(found) << c.model;
    EXPECT_EQ(found.error().display(), c.text);
  }
  const auto nan = detect_with("detector_nan_scores", grey(640, 480, 0));
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().display().find("score_8"), std::string::npos) << nan.error().display();
}

TEST(ScrfdDetector, AnOutputWithoutANameNeverLoads) {
  // The runtime itself refuses such a graph; the detector's own check of the
  // names stays for a runtime that would not.
  auto session = mlrt::Session::from_file(testing::test_runtime(), testing::test_model("faces", "detector_empty_name"), {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, mlrt::ErrorKind::model_load_failed);
}

TEST(ArcFaceEmbedder, NormalisedFirstValuesOfTheFirstOutput) {
  util::RgbaImage face = grey(112, 112, 0);
  for (std::size_t i = 0; i < 112 * 112; ++i) face.pixels[i * 4] = static_cast<std::uint8_t>(i % 251);
  const auto e = ArcFaceEmbedder(testing::test_session("faces", "embedder_echo")).embed(face);
  ASSERT_TRUE(e) << e.error().display();
  // The echo returns the red plane as normalised: the same numbers as computed here.
  const auto expected = take_embedding(*embedder_input(face));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*e, *expected);
  const auto short_one = ArcFaceEmbedder(testing::test_session("faces", "embedder_short")).embed(face);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().display(), "inference error: expected ≥512 output values, got 511");
  const auto wide = ArcFaceEmbedder(testing::test_session("faces", "embedder_echo")).embed(grey(113, 112, 0));
  EXPECT_EQ(wide.error().display(), "invalid input: expected 112×112 got 113×112");
}

TEST(LoadFaceModels, AMissingModelFileSaysSo) {
  model_download::ModelSet set;
  set.models_dir = testing::test_model("faces", "detector").parent_path();
  const testing::ScopedEnv runtime("ORT_DYLIB_PATH", testing::ort_library().c_str());
  const auto missing = load_face_models(set, set.models_dir / "nope.onnx", set.models_dir / "embedder_echo.onnx", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("inference error: ", 0), 0u) << missing.error();
  const auto loaded = load_face_models(set, set.models_dir / "detector.onnx", set.models_dir / "embedder_echo.onnx", {});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->detector->detect(grey(64, 64, 9)));
}

}  // namespace
}  // namespace vornelic::faces
