// The scene encoder on the real runtime with generated models: the loader's
// order of failures, models of the wrong shape refused at load, the whole way
// from pixels to stored probabilities number by number, and outputs that do
// not fit the label vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/download/model_catalogue.h"
#include "core/tags/label_vectors.h"
#include "core/tags/preprocess.h"
#include "core/tags/scene_encoder.h"
#include "core/tags/scene_tagger.h"
#include "core/util/file_io.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::tags {
namespace {

const std::string kModelName = "clip-vit-b-32-visual-int8.onnx";

LabelVectors test_vectors() {
  auto bytes = util::read_file(std::filesystem::path(VORNELIC_TEST_MODELS_DIR) / "tags" / "labels.bin");
  EXPECT_TRUE(bytes);
  auto v = load_label_vectors(*bytes);
  EXPECT_TRUE(v) << v.error();
  return *v;
}

util::RgbaImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  util::RgbaImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, 255});
  return img;
}

std::shared_ptr<const SceneEncoder> encoder(std::string_view name) {
  auto e = SceneEncoder::create(testing::test_session("tags", name));
  EXPECT_TRUE(e) << e.error();
  return e ? *e : nullptr;
}

model_download::ModelSet set_in(const std::filesystem::path& dir) {
  model_download::ModelSet set{dir, {model_catalogue::scene_encoder()}};
  return set;
}

TEST(SceneEncoder, LoadsTheRuntimeThenTheModelAndRefusesAWrongShape) {
  testing::TempDir dir;
  EXPECT_EQ(model_catalogue::scene_encoder().file_name, kModelName);
  {
    testing::ScopedEnv no_runtime("ORT_DYLIB_PATH", (dir / "nothing.so").c_str());
    auto e = load_scene_encoder(set_in(dir.path()), {});
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("the ONNX Runtime library (libonnxruntime.so) was not found"), std::string::npos)
        << e.error();
  }
  testing::ScopedEnv runtime("ORT_DYLIB_PATH", testing::ort_library().c_str());
  auto missing = load_scene_encoder(set_in(dir.path()), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the scene model is not installed: download it under Settings \u203a Scenes and objects");
  EXPECT_EQ(missing.error().size(), 83u);

  std::filesystem::copy_file(testing::test_model("tags", "scene_small_input"), dir / kModelName);
  auto small = load_scene_encoder(set_in(dir.path()), {});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "inference failed: the model's input is float32 [1, 3, 112, 112], not float32 [1, 3, 224, 224]");

  std::filesystem::copy_file(testing::test_model("tags", "scene"), dir / kModelName,
                             std::filesystem::copy_options::overwrite_existing);
  auto good = shared_scene_encoder(set_in(dir.path()), {});
  ASSERT_TRUE(good) << good.error();
  auto again = shared_scene_encoder(set_in(dir.path()), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(good->get(), again->get());  // kept for the same settings
  auto other = shared_scene_encoder(set_in(dir.path()), {2, false});
  ASSERT_TRUE(other);
  EXPECT_NE(good->get(), other->get());
}

// The generated encoder writes each plane's mean to one axis; the label
// vectors are the axes. From a flat colour the embedding, the cosines and the
// softmax can be told in advance.
TEST(SceneEncoder, FromPixelsToLabelsNumberByNumber) {
  const auto e = encoder("scene");
  ASSERT_TRUE(e);
  const LabelVectors vectors = test_vectors();
  auto embedding = e->encode_image(flat(512, 384, 255, 0, 0));
  ASSERT_TRUE(embedding) << embedding.error().display();
  ASSERT_EQ(embedding->size(), 512u);
  const float r = (1.0f - preprocess::kMean[0]) / preprocess::kStd[0];
  const float g = (0.0f - preprocess::kMean[1]) / preprocess::kStd[1];
  const float b = (0.0f - preprocess::kMean[2]) / preprocess::kStd[2];
  // The model's mean is a float sum of 50,176 values.
  EXPECT_NEAR((*embedding)[0], r, 2e-4);
  EXPECT_NEAR((*embedding)[1], g, 2e-4);
  EXPECT_NEAR((*embedding)[54], b, 2e-4);
  EXPECT_EQ((*embedding)[2], 0.0f);

  struct Case {
    std::uint8_t r, g, b;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {255, 0, 0, {"dog"}},
      {0, 255, 0, {"cat"}},
      {0, 0, 255, {"beach"}},
      {255, 255, 255, {"beach"}},     // cat close behind at 0.119: below the threshold
      {0, 255, 249, {"cat", "beach"}},  // green and blue all but equal
      {0, 0, 0, {}},                      // all three negative: the other labels share the rest evenly
  };
  for (const auto& c : cases) {
    auto labels = tag_image(*e, *vectors, flat(300, 200, c.r, c.g, c.b));
    ASSERT_TRUE(labels) << labels.error().message;
    std::vector<std::string> ids;
    for (const auto& l : *labels) ids.push_back(l.label_id);
    EXPECT_EQ(ids, c.labels) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // The probabilities are the scorer's of the model's own embedding.
    auto emb = e->encode_image(flat(300, 200, c.r, c.g, c.b));
    auto expected = label_embeddings::score_labels(*emb, *vectors);
    ASSERT_EQ(expected->size(), labels->size());
    for (std::size_t i = 0; i < labels->size(); ++i) EXPECT_EQ((*labels)[i].probability, (*expected)[i].probability);
  }
  // (0, 255, 249) by hand: logits 100 x (r, g, b) / |(r, g, b)| for dog, cat
  // and beach, softmax over them and 210 zeros.
  const double vr = (0.0 - 0.48145466) / 0.26862954, vg = (1.0 - 0.4578275) / 0.26130258,
               vb = (249.0 / 255 - 0.40821073) / 0.27577713;
  const double n = std::sqrt(vr * vr + vg * vg + vb * vb);
  const double eb = std::exp(100 * (vb - vg) / n), er = std::exp(100 * (vr - vg) / n),
               rest = 210 * std::exp(-100 * vg / n), sum = 1 + eb + er + rest;
  auto two = tag_image(*e, *vectors, flat(300, 200, 0, 255, 249));
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NEAR((*two)[0].probability, 1 / sum, 2e-3);
  EXPECT_NEAR((*two)[1].probability, eb / sum, 2e-3);
}

TEST(SceneEncoder, AnOutputThatDoesNotFitTheVectorsIsAFailure) {
  const LabelVectors vectors = test_vectors();
  auto short_one = tag_image(*encoder("scene_511"), *vectors, flat(224, 224, 255, 0, 0));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "inference failed: the embedding does not have the length of the label vectors");
  auto nan = tag_image(*encoder("scene_nan"), *vectors, flat(224, 224, 255, 0, 0));
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().message.starts_with("inference failed: ")) << nan.error().message;
}

}  // namespace
}  // namespace vornelic::tags
