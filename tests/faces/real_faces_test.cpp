// The program's own decoding, alignment, embedding and clustering on real
// faces: skimage's photos through the npm stand-in detector and embedder.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>

#include "core/faces/align.h"
#include "core/faces/cluster.h"
#include "core/faces/embedding.h"
#include "core/faces/face_models.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::faces {
namespace {

const std::filesystem::path kData = "/usr/lib/python3/dist-packages/skimage/data";

// The models are loaded on the first call and then shared by the tests through the function's
// static. If loading throws, the static stays unset and the next call tries again. ORT_DYLIB_PATH
// is set before load_face_models runs, and its guard lives until the lambda returns.
std::shared_ptr<const FaceModels> real_models() {
  static const std::shared_ptr<const FaceModels> models = [] {
    const testing::ScopedEnv runtime("ORT_DYLIB_PATH", testing::ort_library().c_str());
    model_download::ModelSet set;
    set.models_dir = VORNELIC_REAL_FACE_MODELS;
    auto loaded = load_face_models(set, set.models_dir / "scrfd_10g_bnkps.onnx", set.models_dir / "glintr100.onnx",
                                   {2, false});
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }();
  return models;
}

// A photo of skimage's, through ImageMagick `args` (flip, resize, ...).
util::RgbaImage photo(const testing::TempDir& dir, const std::string& name, std::vector<std::string> args = {}) {
  // The source file comes first, so that the operators in args act on an image that is already
  // read.
  std::vector<std::string> argv = {(kData / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The output name hashes the photo's name, the number of arguments and the last argument, so
  // that variants in one directory get separate files. The 768x768 and 410x410 resizes differ in
  // the last argument, the plain and the flopped photo in the count. A new variant has to differ
  // in one of the three.
  const std::string out = "out" + std::to_string(std::hash<std::string>{}(name + std::to_string(args.size()) +
                                                                          (args.empty() ? "" : args.back()))) + ".png";
  const auto bytes = testing::convert_to(dir, out, argv);
  auto decoded = decode_image_bytes(bytes, dir / out, 2048);
  if (!decoded) throw std::runtime_error(decoded.error());
  return std::move(decoded->image);
}

// A detector error is thrown, so it fails the test with its own message and can't pass for a photo
// without faces.
std::vector<FaceDetection> faces_of(const util::RgbaImage& image) {
  auto found = real_models()->detector->detect(image);
  if (!found) throw std::runtime_error(found.error().display());
  std::vector<FaceDetection> kept;
  for (const auto& d : *found)
    if (keep_detection(d, 1, 20, 0.6f, 0.6f)) kept.push_back(d);
  return kept;
}

// The landmarks are positions in the image they were detected in, so d must come from faces_of on
// this same image.
std::vector<float> embedding_of(const util::RgbaImage& image, const FaceDetection& d) {
  const auto aligned = align::align_face(image, d.landmarks);
  if (!aligned) throw std::runtime_error("no alignment");
  auto e = real_models()->embedder->embed(*aligned);
  if (!e) throw std::runtime_error(e.error().display());
  return *e;
}

// Top left corner and size, in pixels of the image under test.
struct Box {
  float x, y, w, h;
};

// Where a person marks the faces (forehead to chin, ear to ear of the visible side).
constexpr Box kAstronaut{180, 58, 92, 118};
constexpr Box kCamera{198, 120, 58, 76};

// Compares the four edges and not the size, so each edge may be off by the tolerance on its own.
// For the astronaut the right edge is expected at 180 + 92 = 272 and the bottom at 58 + 118 = 176.
void expect_near(const FaceDetection& d, const Box& b, float tolerance, const char* what) {
  EXPECT_NEAR(d.x, b.x, tolerance) << what;
  EXPECT_NEAR(d.y, b.y, tolerance) << what;
  EXPECT_NEAR(d.x + d.w, b.x + b.w, tolerance) << what;
  EXPECT_NEAR(d.y + d.h, b.y + b.h, tolerance) << what;
}

TEST(RealFaces, FindsTheFacesWhereAPersonWouldPutThem) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    // Given in pixels of the changed image. Mirroring the 512 wide photo moves the left edge to
    // 512 - 180 - 92 = 240, and at 150 % the box becomes 270, 87, 138, 177.
    Box expected;
    // Grows and shrinks with the image: 8 * 1.5 = 12, and 8 * 0.6 = 4.8, taken as 5.
    float tolerance;
  } cases[] = {
      {"astronaut", "astronaut.png", {}, kAstronaut, 8},
      {"camera", "camera.png", {}, kCamera, 8},
      {"astronaut mirrored", "astronaut.png", {"-flop"}, {512 - kAstronaut.x - kAstronaut.w, kAstronaut.y, kAstronaut.w, kAstronaut.h}, 8},
      {"astronaut at 150 %", "astronaut.png", {"-resize", "768x768"}, {kAstronaut.x * 1.5f, kAstronaut.y * 1.5f, kAstronaut.w * 1.5f, kAstronaut.h * 1.5f}, 12},
      {"camera at 60 %", "camera.png", {"-resize", "307x307"}, {kCamera.x * 0.6f, kCamera.y * 0.6f, kCamera.w * 0.6f, kCamera.h * 0.6f}, 5},
  };
  for (const auto& c : cases) {
    const auto found = faces_of(photo(dir, c.file, c.args));
    // Has to stop the test, since found[0] is read next.
    ASSERT_EQ(found.size(), 1u) << c.name;
    expect_near(found[0], c.expected, c.tolerance, c.name);
  }
}

TEST(RealFaces, AGroupPhotoShowsEveryPastedFace) {
  testing::TempDir dir;
  // Both photos pasted into one 1100 x 600 canvas, the camera man at 80 %.
  const auto group = photo(dir, "astronaut.png",
                           {"-background", "rgb(40,60,80)", "-gravity", "northwest", "-extent", "1100x600", "(",
                            (kData / "camera.png").string(), "-resize", "410x410", ")", "-geometry", "+600+150",
                            "-composite"});
  auto found = faces_of(group);
  ASSERT_EQ(found.size(), 2u);
  // Sorted from left to right, so that index 0 is the astronaut and index 1 the camera man,
  // whatever order the detector reports.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  // Northwest gravity keeps the astronaut at the canvas origin, so the box needs no offset.
  expect_near(found[0], kAstronaut, 8, "astronaut in the group");
  // The second photo is shifted by the paste offset after scaling: x is 600 + 198 * 0.8 = 758.4
  // and y is 150 + 120 * 0.8 = 246.
  expect_near(found[1], {600 + kCamera.x * 0.8f, 150 + kCamera.y * 0.8f, kCamera.w * 0.8f, kCamera.h * 0.8f}, 8,
              "camera in the group");
}

TEST(RealFaces, TheSameFaceClustersTogetherAndOthersApart) {
  testing::TempDir dir;
  // The order matters: the checks at the end take 0, 2 and 3 as the astronaut and 1, 4 and 5 as
  // the camera man.
  struct Shot {
    const char* name;
    std::string file;
    std::vector<std::string> args;
  } shots[] = {
      {"astronaut", "astronaut.png", {}},
      {"camera", "camera.png", {}},
      {"astronaut mirrored", "astronaut.png", {"-flop"}},
      {"astronaut at 150 %", "astronaut.png", {"-resize", "768x768"}},
      {"camera mirrored", "camera.png", {"-flop"}},
      {"camera at 80 %", "camera.png", {"-resize", "410x410"}},
  };
  std::vector<std::vector<float>> embeddings;
  for (const auto& shot : shots) {
    const auto image = photo(dir, shot.file, shot.args);
    const auto found = faces_of(image);
    ASSERT_EQ(found.size(), 1u) << shot.name;
    embeddings.push_back(embedding_of(image, found[0]));
  }
  // Prints the 15 pairs for whoever reads the log; nothing is asserted on them.
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    for (std::size_t j = i + 1; j < embeddings.size(); ++j)
      std::fprintf(stderr, "similarity %s / %s: %.3f\n", shots[i].name, shots[j].name,
                   similarity(embeddings[i], embeddings[j]));
  cluster::FaceClusterer clusterer;
  std::vector<Uuid> ids;
  for (const auto& e : embeddings) {
    // ids, embeddings and shots share one index, which ties an assignment back to its photo.
    ids.push_back(Uuid::new_v4());
    ASSERT_TRUE(clusterer.add(ids.back(), e));
  }
  clusterer.flush();
  std::map<Uuid, Uuid> person;
  // A later assignment for the same face replaces an earlier one, so the map ends with the last
  // person given.
  for (const auto& a : clusterer.take_assignments()) person[a.face_id] = a.person_id;
  // Must hold before the lookups below: operator[] would insert a default person for a missing
  // face, and two missing faces would then compare equal.
  ASSERT_EQ(person.size(), embeddings.size());
  EXPECT_EQ(person[ids[0]], person[ids[2]]);
  EXPECT_EQ(person[ids[0]], person[ids[3]]);
  EXPECT_EQ(person[ids[1]], person[ids[4]]);
  EXPECT_EQ(person[ids[1]], person[ids[5]]);
  // The four equalities above tie each group together, so one unequal pair is enough to separate
  // them.
  EXPECT_NE(person[ids[0]], person[ids[1]]);
}

}  // namespace
}  // namespace vornelic::faces
