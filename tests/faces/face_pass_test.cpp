// The face pass on a real catalog with scripted models: cycles, statuses, the
// record, cancellation, the folder going away, and what every way out stores.
#include <gtest/gtest.h>

#include <atomic>

#include "core/faces/align.h"
#include "core/faces/face_pipeline.h"
#include "core/faces/processing_status.h"
#include "core/library/open.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/crash_child.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_world.h"

namespace vornelic::faces {
namespace {

using face_pipeline::FacePassResult;
using testing::exec_sql;
using testing::query_int;

// One frontal face filling the middle of any image.
class OneFaceDetector final : public FaceDetector {
 public:
  // detect is const, so the counter has to be mutable to advance inside it. It is raised before
  // on_call runs, so the hook sees 1 for the first photo, 2 for the second, and so on.
  mutable std::atomic<int> calls{0};
  std::function<void(int)> on_call;
  Result<std::vector<FaceDetection>, ModelError> detect(const util::RgbaImage& image) const override {
    const int n = ++calls;
    if (on_call) on_call(n);
    // The green byte of the top left pixel is the scripted failure mark. The decoder in
    // PassWorld::context() sets it to 1 or 0 on purpose. The hook above has already run by then,
    // so a refused photo still counts as a call.
    if (image.pixel(0, 0)[1] == 1) return fail(ModelError::inference("scripted failure"));
    FaceDetection d;
    d.x = 10, d.y = 10, d.w = 112, d.h = 112, d.score = 0.9f;
    // Each landmark is the alignment template's point moved by (10, 10), the corner of the box.
    // Bringing the face onto the template therefore takes a shift only, without turning or
    // scaling, and a uniform photo gives a uniform crop.
    for (std::size_t i = 0; i < 5; ++i)
      d.landmarks[2 * i] = 10 + align::kTemplate[i].x, d.landmarks[2 * i + 1] = 10 + align::kTemplate[i].y;
    return std::vector<FaceDetection>{d};
  }
};

// A uniform face of grey v is the person along axis v.
class GreyEmbedder final : public FaceEmbedder {
 public:
  Result<std::vector<float>, ModelError> embed(const util::RgbaImage& face) const override {
    std::vector<float> v(512, 0.0f);
    // The red byte of the middle of the 112 by 112 crop picks the axis; it is at most 255, so it
    // stays inside the 512 entries. Equal greys give the same vector (dot product 1), different
    // greys give orthogonal ones (dot product 0), so who is who is never a close call.
    v[face.pixel(56, 56)[0]] = 1;
    return v;
  }
};

// A library with scripted photos and one runner for its passes. Tests add assets, set the failure
// switches, call run() and read the catalog through count(). The pool member refers into lib, so
// it must not be used once a test has reset lib.
struct PassWorld : testing::LibraryWorld {
  library::db::Pool& pool = *lib->pool;
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  // Held here as well as by the models, so that a test can set on_call before a pass. context()
  // builds new models each time, but all of them forward to this one detector.
  std::shared_ptr<OneFaceDetector> detector = std::make_shared<OneFaceDetector>();
  std::map<std::string, std::uint8_t> grey;    // asset id -> grey of its photo
  std::set<std::string> undecodable, failing;  // asset ids
  std::atomic<bool> share_answers{true};
  int imported = 0;

  // Inserts only the catalog row; no image file is written. Photos of a pass started by run() come
  // from the decoder in context(), while tests that read real files must create photo0.png,
  // photo1.png and so on themselves.
  std::string add_asset(std::uint8_t g, const std::string& status = "pending") {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.original_path = "photo" + std::to_string(imported) + ".png";
    row.filename = row.original_path;
    // Two bytes of the counter keep the hashes distinct past 255 assets: number 300 gives bytes 44
    // and 1. The counter may only advance after the path and the hash have used it, which is why
    // the increment sits in imported_at.
    row.hash.bytes[0] = static_cast<std::uint8_t>(imported);
    row.hash.bytes[1] = static_cast<std::uint8_t>(imported >> 8);
    row.imported_at = 1000 + imported++;
    row.face_scan_status = status;
    testing::insert_asset(pool, row);
    grey[row.id] = g;
    return row.id;
  }

  // The decoder captures this, so the world has to outlive the context and every pass that uses
  // it.
  face_pipeline::AnalysisContext context() {
    auto models = std::make_shared<FaceModels>();
    // The models take over a detector of their own, so they get this thin forwarder, while the
    // real one stays shared with the test.
    struct Shared final : FaceDetector {
      std::shared_ptr<OneFaceDetector> d;
      Result<std::vector<FaceDetection>, ModelError> detect(const util::RgbaImage& i) const override { return d->detect(i); }
    };
    auto s = std::make_unique<Shared>();
    s->d = detector;
    models->detector = std::move(s);
    models->embedder = std::make_unique<GreyEmbedder>();
    return {models, [this](const FaceAnalysisJob& job) -> Result<DecodedPhoto, FaceError> {
              const auto id = job.asset_id.to_string();
              // Checked before the picture is made, so an undecodable asset never reaches the
              // detector, even if it is also listed in failing.
              if (undecodable.count(id)) return fail(FaceError::image_decode(job.asset_id, "not a photo"));
              const std::uint8_t g = grey.at(id);
              util::RgbaImage img{200, 200, std::vector<std::uint8_t>(200 * 200 * 4, g)};
              // Written after the fill, and written as 0 for ordinary photos too. Otherwise a
              // photo of grey 1 would have green 1 in its first pixel and the detector would
              // refuse it as a scripted failure.
              img.pixels[1] = failing.count(id) ? 1 : 0;
              return DecodedPhoto{std::move(img), 1.0f};
            }};
  }

  face_pipeline::FaceJobConfig config() {
    face_pipeline::FaceJobConfig c;
    c.library_root = lib->root;
    // Read at each call, so the pass gets the switch as it stands at that moment, not as it was
    // when the config was built.
    c.share_answers = [this] { return share_answers.load(); };
    return c;
  }

  // Runs the job itself with a clusterer the caller may have seeded. Two results are nested: the
  // outer one tells whether the runner ran the job, the inner one how the pass ended, and only the
  // inner one is handed back.
  Result<FacePassResult, FaceError> run(SharedClusterer& clusterer) {
    jobs::PassRequest request;
    request.kind = jobs::PassKind::faces;
    // The kind a test must name in runner.cancel() to reach this pass.
    request.cancel = jobs::JobKind::face_scan;
    const auto ctx = context();
    const auto cfg = config();
    auto ran = runner.run(request, [&](jobs::PassContext& pass) {
      return face_pipeline::face_pass_job(cfg, *lib, ctx, clusterer, pass);
    });
    EXPECT_TRUE(ran);
    return *ran;
  }
  // Starts from an empty clusterer, so nothing learned in an earlier run() carries over in memory.
  Result<FacePassResult, FaceError> run() {
    SharedClusterer clusterer;
    return run(clusterer);
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return query_int(pool, sql, args);
  }
  FaceProcessingStatus status() { return load_processing_status(*lib); }
};

TEST(FacePass, NothingPendingRecordsALastRun) {
  PassWorld w;
  w.add_asset(3, "scanned");
  w.device.clock->now = 5555;
  // An older record is put in first, so the 5555 found at the end can only have been written by
  // this pass.
  ASSERT_TRUE(store_processing_record(*w.lib, {ProcessingPhase::idle(), 17}));
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, FacePassResult{});
  EXPECT_EQ(w.status(), (FaceProcessingStatus{ProcessingPhase::idle(), 5555}));
}

TEST(FacePass, SeventyPhotosInThreeBatchesEveryFaceWithAPerson) {
  PassWorld w;
  for (int i = 0; i < 70; ++i) w.add_asset(static_cast<std::uint8_t>(i % 5));
  // Already scanned, so it must be left alone: it makes 71 scanned assets but adds no 71st face,
  // and its grey 9 no sixth person.
  w.add_asset(9, "scanned");
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->handled, 70u);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'scanned'"), 71);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 70);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM face_embeddings"), 70);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
  // Five greys, five people, found across the batches.
  EXPECT_EQ(w.count("SELECT COUNT(DISTINCT person_id) FROM faces"), 5);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 5);
  EXPECT_EQ(w.status().phase, ProcessingPhase::idle());
  EXPECT_TRUE(w.status().last_run_unix_ms);
}

TEST(FacePass, FailuresGiveEachAssetAStatus) {
  PassWorld w;
  const auto good = w.add_asset(1);
  const auto broken = w.add_asset(2);
  const auto refused = w.add_asset(3);
  w.undecodable.insert(broken);
  w.failing.insert(refused);
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  // An asset that fails is still handled, and the pass as a whole succeeds.
  EXPECT_EQ(r->handled, 3u);
  // Each count serves as a yes or no, since an id matches one row at most. A processing_failed
  // asset would come out as "other", so that status is queried directly below.
  const auto status_of = [&](const std::string& id) {
    return w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'scanned'", {id}) ? "scanned"
           : w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'decode_failed'", {id})
               ? "decode_failed"
               : "other";
  };
  EXPECT_STREQ(status_of(good), "scanned");
  EXPECT_STREQ(status_of(broken), "decode_failed");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'processing_failed'", {refused}),
            1);
}

TEST(FacePass, AFolderThatStopsAnsweringIsNotNothingToDo) {
  PassWorld w;
  w.add_asset(1);
  const auto gone = w.add_asset(2);
  w.add_asset(3);
  w.undecodable.insert(gone);
  // With the folder silent, a failed decode says nothing about the photo. The same undecodable
  // photo is marked decode_failed when the folder answers; here it has to stay pending.
  w.share_answers = false;
  ASSERT_TRUE(store_processing_record(*w.lib, {ProcessingPhase::idle(), 17}));
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  // One photo is handled before the pass meets the unreadable one and stops. That one is the
  // middle of three, so the count is 1 from either end, and two assets stay pending.
  EXPECT_EQ(*r, (FacePassResult{1, false, true}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 2);
  // The old time 17 stays, because a pass that was cut short does not count as a last run.
  EXPECT_EQ(w.status(), (FaceProcessingStatus{ProcessingPhase::idle(), 17}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 1);
}

TEST(FacePass, ACancelFinishesTheCurrentAssetAndStoresItsAssignments) {
  PassWorld w;
  for (int i = 0; i < 6; ++i) w.add_asset(7);
  ASSERT_TRUE(store_processing_record(*w.lib, {ProcessingPhase::idle(), 17}));
  // The cancel arrives from inside the second photo's detection, so that photo is half done. It
  // must still be stored and given its person: 2 handled, 4 of the 6 left pending.
  w.detector->on_call = [&](int n) {
    if (n == 2) w.runner.cancel(jobs::JobKind::face_scan);
  };
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (FacePassResult{2, true, false}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 4);
  EXPECT_EQ(w.status(), (FaceProcessingStatus{ProcessingPhase::idle(), 17}));
}

TEST(FacePass, AWriteThatKeepsFailingMarksTheAssetFailed) {
  PassWorld w;
  const auto stuck = w.add_asset(1);
  w.add_asset(2);
  // The id is pasted into the text because SQLite does not allow bound parameters in a trigger.
  // Only the stuck asset's faces are refused, so the other asset shows that the pass goes on.
  exec_sql(w.pool,
           "CREATE TRIGGER no_faces BEFORE INSERT ON faces WHEN NEW.asset_id = '" + stuck +
               "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->handled, 2u);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'processing_failed'", {stuck}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 1);
}

TEST(FacePass, TheClustererJoinsAnchorsAcrossBatches) {
  PassWorld w;
  const auto first = w.add_asset(4);
  ASSERT_TRUE(w.run());
  const auto person = w.count("SELECT COUNT(*) FROM people");
  EXPECT_EQ(person, 1);
  // A later pass seeded with that face finds the same person for the same grey.
  w.add_asset(4);
  SharedClusterer seeded;
  // The vector is the one GreyEmbedder gives for grey 4, so the new photo's face matches the
  // anchor exactly. The anchor's id differs from the person founded by the first run, so the
  // single face found under it is the second photo's.
  seeded.with([&](cluster::FaceClusterer& c) {
    std::vector<float> v(512, 0.0f);
    v[4] = 1;
    c.seed(v, *Uuid::parse(first));  // any id: the person the anchor stands for
  });
  ASSERT_TRUE(w.run(seeded));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id = ?1", {first}), 1);
}

TEST(RunFacePass, EveryWayOutStoresTheAssignmentsAndLeftoversAreClusteredAgain) {
  PassWorld w;
  const auto first = w.add_asset(5);
  const auto missing = w.add_asset(6);  // no file: decode_failed, which the catalog refuses
  testing::run_capture({"convert", "-size", "200x200", "xc:rgb(5,5,5)", (w.lib->root / "photo0.png").string()});
  // A face a killed pass stored without a person.
  const auto orphan = Uuid::new_v4();
  // The box covers 0 to 0.1 of the photo, while the detector's covers 10 to 122 of 200 pixels,
  // that is 0.05 to 0.61. They barely overlap, so the scan stores its own face beside this one,
  // two in all.
  exec_sql(w.pool, "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality) VALUES (?1, ?2, 0, 0, 0.1, 0.1, 0.9)",
           {orphan.to_string(), first});
  // 512 floats of 4 bytes, little endian, so entry 9 occupies bytes 36 to 39 and 1.0 (0x3f800000)
  // has its two nonzero bytes at 38 and 39.
  std::vector<std::uint8_t> blob(2048, 0);
  blob[4 * 9 + 3] = 0x3f, blob[4 * 9 + 2] = 0x80;  // 1.0 at index 9
  {
    auto conn = w.pool.acquire();
    auto st = (*conn)->prepare("INSERT INTO face_embeddings (face_id, embedding, dim, created_at) VALUES (?1, ?2, 512, 0)");
    ASSERT_TRUE(st->bind(1, orphan.to_string()).bind_blob(2, blob).run());
  }
  exec_sql(w.pool, "CREATE TRIGGER no_decode_failed BEFORE UPDATE OF face_scan_status ON assets "
                   "WHEN NEW.face_scan_status = 'decode_failed' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto ctx = w.context();
  // Only the models are taken from the context, not its decoder, so this pass reads the real photo
  // files: photo0.png exists, photo1.png does not.
  const face_pipeline::ModelSource models = [&]() -> Result<std::shared_ptr<const FaceModels>, std::string> {
    return ctx.models;
  };
  jobs::PassRequest request;
  request.kind = jobs::PassKind::faces;
  request.cancel = jobs::JobKind::face_scan;
  auto ran = w.runner.run(request, [&](jobs::PassContext& pass) {
    return face_pipeline::run_face_pass(*w.lib, pass, models, w.config());
  });
  ASSERT_TRUE(ran);
  // The runner did its part, but the refused status write ends the pass with an error. The checks
  // below show that the faces were still given people on this way out.
  ASSERT_FALSE(*ran);
  EXPECT_NE(ran->error().find("refused"), std::string::npos) << ran->error();
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'pending'", {missing}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
  // The scanned face lies on axis 5 and the orphan on axis 9, so they must become two people.
  EXPECT_EQ(w.count("SELECT COUNT(DISTINCT person_id) FROM faces"), 2);
  // A model that cannot load ends the pass before any asset, with its text.
  auto refused = w.runner.run(request, [&](jobs::PassContext& pass) {
    return face_pipeline::run_face_pass(
        *w.lib, pass, [] { return Result<std::shared_ptr<const FaceModels>, std::string>(fail(std::string("no runtime"))); },
        w.config());
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "no runtime");
}

constexpr const char* kCrashRoot = "VORNELIC_FACES_CRASH_ROOT";
constexpr const char* kCrashLocal = "VORNELIC_FACES_CRASH_LOCAL";

// Builds everything anew because the child process cannot reach the parent's world. The pictures
// are real files here, and the embedder tells people apart by their red value.
face_pipeline::ModelSource scripted_models() {
  return []() -> Result<std::shared_ptr<const FaceModels>, std::string> {
    auto models = std::make_shared<FaceModels>();
    models->detector = std::make_unique<OneFaceDetector>();
    models->embedder = std::make_unique<GreyEmbedder>();
    return std::shared_ptr<const FaceModels>(std::move(models));
  };
}

// Runs one whole pass over an already open library with a runner of its own, so the child and the
// parent can both use it. A runner error is turned into text to share the pass's error type. An
// empty at_stage means no stopping point.
Result<face_pipeline::FacePassResult, std::string> pass_over(library::Library& lib, std::function<void(std::string_view)> at_stage) {
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  jobs::PassRequest request;
  request.kind = jobs::PassKind::faces;
  request.cancel = jobs::JobKind::face_scan;
  auto config = face_pipeline::face_job_config(lib);
  config.share_answers = [] { return true; };
  config.at_stage = std::move(at_stage);
  auto ran = runner.run(request, [&](jobs::PassContext& pass) {
    return face_pipeline::run_face_pass(lib, pass, scripted_models(), config);
  });
  if (!ran) return fail(ran.error().display());
  return *ran;
}

// The child's part: only when the parent names the library.
TEST(FacesCrashChild, ScansUntilKilled) {
  const char* root = std::getenv(kCrashRoot);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  auto device = testing::make_device(std::getenv(kCrashLocal));
  auto lib = library::open::open_library(root, device.context, nullptr);
  ASSERT_TRUE(lib) << lib.error().display();
  // When the stage is reached the process is killed inside this call, so the assertion is only
  // evaluated if the stage never came up.
  ASSERT_TRUE(pass_over(**lib, testing::stop_at_named_stage()));
}

TEST(FacesCrashSafety, AKilledPassLeavesNoDuplicateAndNoFaceWithoutAPersonAfterTheNext) {
  for (const char* stage : {"faces_stored#1", "faces_stored#3"}) {
    SCOPED_TRACE(stage);
    PassWorld w;
    for (int i = 0; i < 6; ++i) {
      const std::uint8_t g = static_cast<std::uint8_t>(10 + i % 2);
      w.add_asset(g);
      // Red is 10 or 11 and green is 0, so no file carries the detector's failure mark. The names
      // match the catalog rows because each world counts its assets from 0, in step with i.
      testing::run_capture({"convert", "-size", "200x200", "xc:rgb(" + std::to_string(g) + ",0,0)",
                            (w.lib->root / ("photo" + std::to_string(i) + ".png")).string()});
    }
    const auto root = w.lib->root;
    // Both holders of the library are let go, so it is closed here before the child opens it. From
    // here on w.pool is unusable, and the reopened library's pool takes its place.
    w.host.current.reset();
    w.lib.reset();
    const auto end = testing::run_crash_child({.test = "FacesCrashChild.ScansUntilKilled",
                                               .env = {{kCrashRoot, root.string()},
                                                       {kCrashLocal, (w.dir / "local").string()}},
                                               .stage = stage});
    EXPECT_TRUE(end.killed) << "exit code " << end.exit_code;
    EXPECT_EQ(end.reached, stage);
    auto reopened = library::open::open_library(root, w.device.context, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().display();
    auto& pool = *(*reopened)->pool;
    const auto stored = query_int(pool, "SELECT COUNT(*) FROM faces");
    // One face per photo and its status are written in one step, so wherever the kill lands the
    // two counts agree.
    EXPECT_EQ(stored, query_int(pool, "SELECT COUNT(*) FROM assets WHERE face_scan_status = 'scanned'"));
    EXPECT_GE(stored, 1);
    const auto resumed = pass_over(**reopened, {});
    ASSERT_TRUE(resumed) << resumed.error();
    // Only the photos not yet stored are scanned again: with 3 stored before the kill, the next
    // pass handles 3.
    EXPECT_EQ(static_cast<std::int64_t>(resumed->handled), 6 - stored);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM faces"), 6);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(DISTINCT asset_id) FROM faces"), 6);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
    EXPECT_EQ(query_int(pool, "SELECT COUNT(DISTINCT person_id) FROM faces"), 2);
  }
}

}  // namespace
}  // namespace vornelic::faces
