// One photo's analysis with a scripted detector and embedder: the filters, the
// boxes, the crops, what fails the asset and what only skips a face; and the
// decoding of awkward files.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/faces/align.h"
#include "core/faces/analysis.h"
#include "core/faces/crop_rect.h"
#include "core/faces/face_crops.h"
#include "core/library/paths.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornelic::faces {
namespace {

class ScriptedDetector final : public FaceDetector {
 public:
  std::vector<FaceDetection> found;
  std::optional<ModelError> error;
  Result<std::vector<FaceDetection>, ModelError> detect(const util::RgbaImage&) const override {
    if (error) return fail(*error);
    return found;
  }
};

class ScriptedEmbedder final : public FaceEmbedder {
 public:
  std::size_t dim = 512;
  std::optional<ModelError> error;
  mutable int calls = 0;
  Result<std::vector<float>, ModelError> embed(const util::RgbaImage& face) const override {
    ++calls;
    if (error) return fail(*error);
    // Refusing any other width makes a successful run proof that the embedder was given the
    // aligned face and not the photo.
    if (face.width != 112) return fail(ModelError::invalid_input("size"));
    std::vector<float> v(dim, 0.0f);
    v[0] = 1;
    return v;
  }
};

// A frontal face: template landmarks scaled by `s` around (x, y), box s*112.
FaceDetection frontal(float x, float y, float s, float score = 0.9f) {
  FaceDetection d;
  // (x, y) is the box's top-left corner, and the landmarks below start from the same point. They
  // are an exact scaled and shifted copy of the template, so alignment can always recover the
  // transform for ordinary values.
  d.x = x, d.y = y, d.w = 112 * s, d.h = 112 * s, d.score = score;
  for (std::size_t i = 0; i < 5; ++i) {
    d.landmarks[2 * i] = x + align::kTemplate[i].x * s;
    d.landmarks[2 * i + 1] = y + align::kTemplate[i].y * s;
  }
  return d;
}

// The models own the scripted objects, and the raw pointers only reach into them, so they are
// valid as long as models is. The default decode captures this and reads image and scale when
// called: tests may change both before run(), but a Rig must not be copied or moved.
struct Rig {
  testing::TempDir dir;
  FaceModels models;
  ScriptedDetector* detector;
  ScriptedEmbedder* embedder;
  util::RgbaImage image{1000, 800, std::vector<std::uint8_t>(1000 * 800 * 4, 90)};
  float scale = 1.0f;
  DecodeFn decode = [this](const FaceAnalysisJob&) -> Result<DecodedPhoto, FaceError> {
    return DecodedPhoto{image, scale};
  };
  FaceAnalysisJob job;
  Rig() {
    auto d = std::make_unique<ScriptedDetector>();
    auto e = std::make_unique<ScriptedEmbedder>();
    // The pointers are taken before the moves below, which leave d and e null.
    detector = d.get(), embedder = e.get();
    models = {std::move(d), std::move(e)};
    job.library_root = dir.path();
    job.asset_id = Uuid::new_v4();
    std::filesystem::create_directories(dir / ".vornelic");
  }
  Result<std::vector<AnalyzedFace>, FaceError> run() { return analyze_asset(models, decode, job); }
};

TEST(KeepDetection, SizeScoreAndPose) {
  // Size is judged in full-resolution pixels: 35 x 40 is under the minimum of 60, but decoded at
  // half size it stands for 70 x 80 and is kept. The score limit is inclusive.
  struct Case {
    const char* name;
    FaceDetection d;
    float scale;
    bool kept;
  } cases[] = {
      {"large frontal", frontal(0, 0, 1), 1, true},
      {"35 x 40 at full size", [] { auto d = frontal(0, 0, 1); d.w = 35, d.h = 40; return d; }(), 1, false},
      {"35 x 40 decoded at half", [] { auto d = frontal(0, 0, 1); d.w = 35, d.h = 40; return d; }(), 2, true},
      {"score exactly 0.6", frontal(0, 0, 1, 0.6f), 1, true},
      {"score below", frontal(0, 0, 1, 0.59f), 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_detection(c.d, c.scale, 60, 0.6f, 0.6f), c.kept) << c.name;
  // Eye-to-nose ratio: 1.6 passes, 1.61 fails (nose at the origin, eyes on the axes).
  for (auto [ratio, kept] : {std::pair{1.6f, true}, {1.61f, false}, {0.4f, true}, {0.39f, false}}) {
    FaceDetection d = frontal(0, 0, 1);
    // The first eye lies 10 * ratio from the nose and the second lies 10, so their quotient is the
    // ratio itself. It may stray from 1 by 0.6 either way, which gives the limits 0.4 and 1.6.
    d.landmarks = {-10.0f * ratio, 0, 10, 0, 0, 0, -5, 10, 5, 10};
    EXPECT_EQ(keep_detection(d, 1, 60, 0.6f, 0.6f), kept) << ratio;
  }
  FaceDetection blind = frontal(0, 0, 1);
  // With the first eye on the nose its distance is 0, and so is the ratio, which is below 0.4.
  blind.landmarks[0] = blind.landmarks[4], blind.landmarks[1] = blind.landmarks[5];
  EXPECT_FALSE(keep_detection(blind, 1, 60, 0.6f, 0.6f));
}

TEST(AnalyzeAsset, BoxesAsClampedFractionsInDetectorOrder) {
  Rig rig;
  rig.detector->found = {frontal(100, 80, 1), frontal(-20, 700, 1)};
  const auto faces = rig.run();
  ASSERT_TRUE(faces) << faces.error().display();
  ASSERT_EQ(faces->size(), 2u);
  // The division is repeated in float and then widened, because the float nearest to 0.1 differs
  // from the double by far more than this comparison allows.
  EXPECT_DOUBLE_EQ((*faces)[0].x, static_cast<double>(100.0f / 1000.0f));
  EXPECT_DOUBLE_EQ((*faces)[0].y, static_cast<double>(80.0f / 800.0f));
  EXPECT_DOUBLE_EQ((*faces)[0].w, static_cast<double>(112.0f / 1000.0f));
  EXPECT_EQ((*faces)[1].x, 0.0);  // negative corner
  // The box runs from 700 to 812 in an image 800 high, yet its height stays 112/800: it is not
  // trimmed to the part inside.
  EXPECT_DOUBLE_EQ((*faces)[1].h, static_cast<double>(112.0f / 800.0f));
  EXPECT_EQ((*faces)[0].quality, 0.9f);
  EXPECT_NE((*faces)[0].id, (*faces)[1].id);
  EXPECT_EQ((*faces)[0].id.version(), 4u);
  // No content hash: no crop file.
  EXPECT_FALSE(std::filesystem::exists(rig.dir / ".vornelic" / "faces"));
}

TEST(AnalyzeAsset, DegenerateLandmarksSkipOnlyThatFace) {
  Rig rig;
  FaceDetection flat = frontal(400, 300, 1);
  // Landmarks so far apart that their spread overflows: the pose test cannot
  // tell (the ratio is NaN), the transform is not finite.
  flat.landmarks = {-1e20f, 0, 1e20f, 0, 0, 0, -5e19f, 1e20f, 5e19f, 1e20f};
  // This shows that the filter lets the face through, so its absence from the result must come
  // from the alignment step.
  ASSERT_TRUE(keep_detection(flat, 1, 60, 0.6f, 0.6f));
  rig.detector->found = {frontal(100, 80, 1), flat, frontal(600, 80, 1)};
  const auto faces = rig.run();
  ASSERT_TRUE(faces) << faces.error().display();
  EXPECT_EQ(faces->size(), 2u);
}

TEST(AnalyzeAsset, ModelFailuresEndTheAsset) {
  {
    Rig rig;
    rig.detector->error = ModelError::inference("boom");
    EXPECT_EQ(rig.run().error().display(), "detector error: inference error: boom");
  }
  {
    Rig rig;
    // The embedder is reached only if a face passes the filters, so one good detection is needed
    // to expose the wrong length.
    rig.detector->found = {frontal(100, 80, 1)};
    rig.embedder->dim = 256;
    EXPECT_EQ(rig.run().error().display(), "embedder error: inference error: embedding dim 256 != expected 512");
  }
  {
    Rig rig;
    rig.decode = [](const FaceAnalysisJob& job) -> Result<DecodedPhoto, FaceError> {
      return fail(FaceError::image_decode(job.asset_id, "no"));
    };
    EXPECT_EQ(rig.run().error().kind, FaceError::Kind::image_decode);
  }
  Rig none;
  // A photo without faces is a success with an empty list, not an error.
  EXPECT_TRUE(none.run()->empty());
}

TEST(AnalyzeAsset, CropsWrittenOnceWithTheContentHash) {
  Rig rig;
  hash::ContentHash h;
  h.bytes[0] = 0xab;
  rig.job.content_hash = h;
  // The second box is 448 pixels wide. Doubled it would be 896, more than the image's height of
  // 800, so the crop is held to 800 and then stored at 512.
  rig.detector->found = {frontal(100, 80, 1), frontal(500, 300, 4)};
  const auto faces = rig.run();
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 2u);
  const auto small = library::face_crop_path(rig.dir.path(), h, (*faces)[0].id);
  const auto large = library::face_crop_path(rig.dir.path(), h, (*faces)[1].id);
  ASSERT_TRUE(std::filesystem::exists(small));
  ASSERT_TRUE(std::filesystem::exists(large));
  const auto dims = [](const std::filesystem::path& p) {
    return testing::run_capture({"identify", "-format", "%m %w %h", p.string()});
  };
  // Twice the 112-pixel box; the large one is the image's shorter side fitted.
  const auto& f = (*faces)[0];
  // The side is recomputed from the returned fractions, whose rounding can make it 225 instead of
  // 224.
  const auto side = crop_rect(f.x, f.y, f.w, f.h, 1000, 800).width;
  EXPECT_GE(side, 224u);
  EXPECT_LE(side, 225u);
  EXPECT_EQ(dims(small), "WEBP " + std::to_string(side) + " " + std::to_string(side));
  EXPECT_EQ(dims(large), "WEBP 512 512");
  EXPECT_EQ(face_crops::existing_crop_path(rig.dir.path(), h, f.id), small.string());
  EXPECT_FALSE(face_crops::existing_crop_path(rig.dir.path(), h, Uuid::new_v4()));
}

}  // namespace
}  // namespace vornelic::faces
