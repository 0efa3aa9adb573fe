// The face scan commands through the dispatcher: a library made by
// library_create in a temp home, photos indexed by library_sync_scan, and the
// real stand-in face models placed in the models folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/derived/artifact_files.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/ml_job.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/ml_fixture.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;
namespace fs = std::filesystem;

// Number replies come out as their digits, which is why counts are compared with texts such as "2"
// below.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// The sample photos of the scikit-image package at its system path. If they are not there, the
// copy in add_photos throws.
const fs::path kData = "/usr/lib/python3/dist-packages/skimage/data";

// The order of the members matters: `data` needs the harness's folder, and the variable is set
// before the constructor body creates the library. Destruction runs backwards, so this reference
// to the library goes before the harness does.
struct ScanWorld {
  Harness h;
  vornelic::testing::ScopedEnv data{"XDG_DATA_HOME", (h.dir / "data").c_str()};
  std::shared_ptr<library::Library> library;

  // EXPECT is used because the fatal ASSERT macros return from the function and do not compile in
  // a constructor.
  ScanWorld() {
    h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
    EXPECT_TRUE(h.call("library_create", R"({"path": null})").ok);
    library = h.state.library();
  }
  // This has to match the place where the app looks under XDG_DATA_HOME; otherwise installed
  // models would still be reported as missing.
  fs::path models_dir() const { return h.dir / "data" / "vornelic" / "onnx"; }
  void install_models() {
    fs::create_directories(models_dir());
    for (const char* name : {"scrfd_10g_bnkps.onnx", "glintr100.onnx"})
      fs::copy_file(fs::path(VORNELIC_REAL_FACE_MODELS) / name, models_dir() / name, fs::copy_options::overwrite_existing);
    // The runtime is copied under this fixed name, whatever the source file is called.
    fs::copy_file(vornelic::testing::ort_library(), models_dir() / "libonnxruntime.so",
                  fs::copy_options::overwrite_existing);
  }
  // Call it once per world, since these copies do not overwrite and a second call would throw. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void add_photos() {
    fs::create_directories(library->root / "photos");
    fs::copy_file(kData / "astronaut.png", library->root / "photos/astronaut.png");
    fs::copy_file(kData / "camera.png", library->root / "photos/camera.png");
    // Copying the files is not enough: this scan brings them into the catalog, where the pending
    // count then finds them.
    auto scan = h.call("library_sync_scan", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:1"})");
    ASSERT_TRUE(scan.ok) << text_of(scan);
  }
  std::int64_t count(const std::string& sql) { return vornelic::testing::query_int(*library->pool, sql); }
};

TEST(PeopleScanCommands, NoLibrary) {
  Harness h;
  for (const char* name : {"people_scan_run", "people_rescan", "people_rescan_full", "people_pending_count",
                           "people_processing_status"}) {
    auto reply = h.call(name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
}

TEST(PeopleScanCommands, StatusCountAndWhatIsInstalled) {
  ScanWorld w;
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(text_of(w.h.call("people_processing_status")), R"({"phase":{"phase":"not_started"},"last_run_unix_ms":null})");
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "0");
  auto info = w.h.call("people_pipeline_info");
  ASSERT_TRUE(info.ok) << text_of(info);
  EXPECT_EQ(info.value["backend"], "onnx");
  EXPECT_EQ(info.value["will_detect_faces"], false);
  // The models are listed although none is installed. The check is fatal because the next lines
  // index into the list.
  ASSERT_EQ(info.value["models"].size(), 3u);
  EXPECT_EQ(info.value["models"][0]["filename"], "scrfd_10g_bnkps.onnx");
  EXPECT_EQ(info.value["models"][1]["filename"], "glintr100.onnx");
  // Without models a scan says what is missing instead of finding nothing.
  w.add_photos();
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "2");
  // A video waits for the pass too, which can only mark it: no photo to scan.
  vornelic::testing::exec_sql(*w.library->pool, "UPDATE assets SET kind = 'video' WHERE original_path LIKE '%camera.png'");
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "1");
  auto scan = w.h.call("people_scan_run");
  EXPECT_FALSE(scan.ok);
  EXPECT_NE(text_of(scan).find("onnx"), std::string::npos) << text_of(scan);
  // The refused scan must leave the remaining photo waiting and not mark it as scanned.
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "1");
}

TEST(PeopleScanCommands, AScanFindsTheFacesAndTheBackfillTheirCrops) {
  ScanWorld w;
  w.install_models();
  w.add_photos();
  EXPECT_EQ(w.h.call("people_pipeline_info").value["will_detect_faces"], true);
  auto scan = w.h.call("people_scan_run");
  ASSERT_TRUE(scan.ok) << text_of(scan);
  // Photos, faces and people all come to 2 with these pictures, so the queries below check each
  // table on its own.
  EXPECT_EQ(text_of(scan), "2");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'scanned'"), 2);
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "0");
  const auto status = w.h.call("people_processing_status").value;
  EXPECT_EQ(status["phase"]["phase"], "idle");
  // The time differs from run to run, so only its type is checked.
  EXPECT_TRUE(status["last_run_unix_ms"].is_number_integer());
  // Nothing left: the next scan analyses nothing.
  EXPECT_EQ(text_of(w.h.call("people_scan_run")), "0");

  // Crops were written by the scan; one removed comes back from the back-fill.
  std::vector<fs::path> crops;
  // The walk visits subfolders too, hence the filter for regular files. Its order is unspecified,
  // so crops[0] may be either crop, and the test holds for both.
  for (const auto& e : fs::recursive_directory_iterator(w.library->root / ".vornelic" / "faces"))
    if (e.is_regular_file()) crops.push_back(e.path());
  ASSERT_EQ(crops.size(), 2u);
  fs::remove(crops[0]);
  auto backfill = w.h.call("people_face_crops_backfill", R"({"onEvent": "__CHANNEL__:7"})");
  ASSERT_TRUE(backfill.ok) << text_of(backfill);
  // One and not two: the crop still on disk is not made again.
  EXPECT_EQ(text_of(backfill), "1");
  EXPECT_TRUE(fs::exists(crops[0]));
  std::vector<std::string> events;
  // The view keeps the messages of all channels, and add_photos already used channel 1, so only
  // those of the back-fill's channel 7 are taken.
  for (const auto& [id, message] : w.h.view->copy())
    if (id == 7) events.push_back(message.dump());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"started","total":1})",
                                              R"({"type":"progress","done":1,"total":1})",
                                              R"({"type":"finished","generated":1,"cancelled":false})"}));

  // "Look again" keeps the people and finds the same faces again, once.
  auto again = w.h.call("people_rescan");
  ASSERT_TRUE(again.ok) << text_of(again);
  EXPECT_EQ(text_of(again), "2");
  // Still 2 and not 4, so the rescan replaced the earlier faces and did not add to them.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 2);
  // Each reset starts a faces generation, which this device's catalog records
  // (the other devices discard their faces when it reaches them).
  const auto generation = vornelic::derived::faces_generation_setting(*w.library);
  ASSERT_TRUE(generation);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM derived_state WHERE faces_generation = '" + *generation + "'"), 1);
  // The full reset forgets them and finds them anew.
  auto full = w.h.call("people_rescan_full");
  ASSERT_TRUE(full.ok) << text_of(full);
  EXPECT_EQ(text_of(full), "2");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 2);
  // `generation` was read after the first reset, so a full reset that kept the same one would fail
  // here.
  EXPECT_NE(vornelic::derived::faces_generation_setting(*w.library), generation);
}

TEST(PeopleScanCommands, AScanTakesOtherDevicesFacesFirstAndSharesEachBatch) {
  ScanWorld w;
  w.install_models();
  w.add_photos();
  std::vector<std::string> calls;
  // Guards `calls` in case the pass runs the hooks on a thread other than the test's.
  std::mutex lock;
  // Makes a hook that notes its label and the kind it was called for, then reports success. The
  // label is captured by value because the parameter is gone when the hook runs; `calls` and
  // `lock` are captured by reference and must outlive the installed hooks.
  auto record = [&](const char* what) {
    return [&, what](library::Library&, derived::DerivedKind kind) -> Result<void, std::string> {
      std::lock_guard guard(lock);
      calls.push_back(std::string(what) + (kind == derived::DerivedKind::faces ? " faces" : " other"));
      return {};
    };
  };
  jobs::set_artifact_hand_off({record("ingest"), record("share")});
  auto scan = w.h.call("people_scan_run");
  // The hooks are taken out before the first ASSERT. A fatal failure returns at once and would
  // otherwise leave hooks installed that refer to locals of this test.
  jobs::set_artifact_hand_off({});
  ASSERT_TRUE(scan.ok) << text_of(scan);
  EXPECT_EQ(text_of(scan), "2");
  // In, then what this device had, then the one batch; the cycle that finds
  // nothing left shares nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"ingest faces", "share faces", "share faces"}));
}

TEST(PeopleScanCommands, ALeaseHeldElsewhereIsNotNothingToDo) {
  ScanWorld w;
  w.install_models();
  w.add_photos();
  // A lease as another device would write it: a fresh token and device id, with both times taken
  // from the library's own clock so that it reads as current.
  library::ml_job::LeaseRecord other;
  other.token = Uuid::new_v4();
  other.device_id = Uuid::new_v4();
  other.device_name = "the other laptop";
  other.acquired_ms = other.heartbeat_ms = w.library->clock->now_ms();
  const auto lease = library::ml_job::lease_path(w.library->root);
  // The lease's folder may not exist yet, and writing the file needs it.
  fs::create_directories(lease.parent_path());
  vornelic::testing::write_text(lease, other.to_json());
  for (const char* name : {"people_scan_run", "people_rescan", "people_rescan_full"}) {
    auto reply = w.h.call(name);
    // A lease held elsewhere is a resolved reply with a code and the device's name, not an error,
    // so the page can tell it from a failed scan and from a count of 0.
    ASSERT_TRUE(reply.ok) << text_of(reply);
    EXPECT_EQ(text_of(reply), R"({"code":"ml_running_elsewhere","device":"the other laptop"})") << name;
  }
  // Nothing was reset or scanned.
  EXPECT_EQ(text_of(w.h.call("people_pending_count")), "2");
}

}  // namespace
}  // namespace vornelic::app
