// The text recognition commands through the dispatcher, with the generated
// models installed in the home's models folder: status, one photo now, its
// stored page, search by its words, and the library pass with its messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/download/model_catalogue.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/ml_fixture.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// The order of the members matters. HomeHarness is built first and supplies dir; then data points
// XDG_DATA_HOME into it, and models names the folder below it, all before the constructor body
// makes its first call.
struct OcrHome : testing::HomeHarness {
  vornelic::testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  fs::path models = dir / "data/vornelic/onnx";
  std::shared_ptr<library::Library> lib;
  // Used before its increment for the file name and after it for the hash, so the first photo is
  // bar0.png with 1 as its first hash byte. Distinct bytes keep the photos from sharing a content
  // hash.
  int added = 0;

  OcrHome() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
    fs::create_directories(models);
  }
  // Kept out of the constructor so that a test can first see the home with nothing installed. Of
  // the recognisers only the latin one is copied. Call it once per home: the link and the copies
  // throw when the target exists.
  void install_models() {
    fs::create_symlink(vornelic::testing::ort_library(), models / "libonnxruntime.so");
    fs::copy_file(vornelic::testing::test_model("ocr", "det"), models / model_catalogue::text_detector().file_name);
    fs::copy_file(vornelic::testing::test_model("ocr", "rec_latin"),
                  models / model_catalogue::text_recognizer(model_catalogue::OcrPack::latin).file_name);
  }
  // A white photo with one black bar, in the library folder.
  std::string add_photo(const std::string& kind = "photo") {
    const std::string name = "bar" + std::to_string(added) + ".png";
    vornelic::testing::TempDir tmp;
    const std::string bytes = vornelic::testing::convert_to(
        tmp, name, {"-size", "320x96", "xc:white", "-fill", "black", "-draw", "rectangle 40,30 139,45"});
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the row that names the file is inserted.
    std::ofstream(lib->root / name, std::ios::binary) << bytes;
    vornelic::testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    // A "video" is the same PNG under another kind, so whatever treats it differently goes by the
    // row and not by the bytes.
    row.kind = kind;
    row.original_path = name;
    row.filename = name;
    row.hash.bytes[0] = static_cast<std::uint8_t>(++added);
    vornelic::testing::insert_asset(*lib->pool, row);
    return row.id;
  }
};

TEST(OcrCommands, StatusFollowsWhatIsInstalled) {
  OcrHome h;
  auto before = h.call("ocr_status");
  ASSERT_TRUE(before.ok) << text_of(before);
  EXPECT_EQ(before.value["backend"], "onnx");
  EXPECT_EQ(before.value["detector_installed"], false);
  EXPECT_EQ(before.value["runtime_installed"], false);
  EXPECT_EQ(before.value["packs"].dump(),
            R"([{"id":"latin","installed":false},{"id":"cjk","installed":false},{"id":"cyrillic","installed":false}])");
  EXPECT_EQ(before.value["will_recognize"], false);
  h.add_photo();
  h.add_photo("video");
  h.install_models();
  auto after = h.call("ocr_status");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value["will_recognize"], true);
  EXPECT_EQ(after.value["packs"][0]["installed"], true);
  // Two assets were added, but only the photo is pending.
  EXPECT_EQ(after.value["counts"].dump(), R"({"pending":1,"scanned":0})");
  // The pack is listed as "latin" above, and the capital letter makes this another name.
  auto bad = h.call("ocr_models_download", R"({"packs":["Latin"],"onEvent":"__CHANNEL__:3"})");
  EXPECT_FALSE(bad.ok);
}

TEST(OcrCommands, OnePhotoNowThenItsPageAndItsWordsInSearch) {
  OcrHome h;
  const std::string photo = h.add_photo();
  const std::string video = h.add_photo("video");
  // Nothing installed: the loader says what is missing.
  auto missing = h.call("ocr_recognize_asset", R"({"id":")" + photo + R"("})");
  EXPECT_FALSE(missing.ok);
  h.install_models();
  // A photo without a stored page is a successful null and not an error. It also shows that the
  // failed attempt above stored nothing.
  auto none = h.call("ocr_asset_texts", R"({"id":")" + photo + R"("})");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  auto page = h.call("ocr_recognize_asset", R"({"id":")" + photo + R"("})");
  ASSERT_TRUE(page.ok) << text_of(page);
  EXPECT_EQ(page.value["source_w"], 320);
  ASSERT_EQ(page.value["lines"].size(), 1u);
  // The picture has a bar and no letters. The word comes from the generated model, so this tests
  // the way through the commands and not how well text is read.
  EXPECT_EQ(page.value["lines"][0]["text"], "Hello");
  auto stored = h.call("ocr_asset_texts", R"({"id":")" + photo + R"("})");
  ASSERT_TRUE(stored.ok);
  // Comparing the whole dump shows that storing and reading back lose nothing, corners and
  // confidence included.
  EXPECT_EQ(stored.value.dump(), page.value.dump());
  auto found = h.call("albums_search_query", R"({"query":"hello"})");
  ASSERT_TRUE(found.ok) << text_of(found);
  // The reply is searched as text, so the photo's id may stand anywhere in it. The query was in
  // lower case while the stored word is "Hello".
  EXPECT_NE(found.value.dump().find(photo), std::string::npos) << found.value.dump();
  auto refused = h.call("ocr_recognize_asset", R"({"id":")" + video + R"("})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "cannot decode a video as an image");
  // The lease was given back both times.
  EXPECT_FALSE(fs::exists(h.lib->root / ".vornelic/leases/ml.json"));
}

// A photo another device recognised is answered from that device's artifact
// before any model is looked for; a photo recognised here goes out to the
// share before the lease is given back.
TEST(OcrCommands, AnotherDevicesPageComesFirstAndOursGoesOut) {
  OcrHome h;
  const std::string theirs = h.add_photo();
  const std::string ours = h.add_photo();
  hash::ContentHash hash;
  hash.bytes[0] = 1;  // the first photo's
  // 320 by 96 is the size add_photo draws. The confidence and the corners are exact in binary
  // floating point, so the reply can be compared as text.
  const derived::DerivedArtifact artifact{
      derived::OcrArtifact{derived::ArtifactOutcome::done, 320, 96, {{"Harbour", 0.875, "[1.0,2.0,3.0,2.0,3.0,4.0,1.0,4.0]"}}}};
  // The content hash ties the artifact to the photo's row. No models are installed yet, so the
  // page returned next can come only from here.
  ASSERT_TRUE(derived::write_artifact(derived::artifact_dir(*h.lib, derived::DerivedKind::ocr), hash, artifact.encode()));
  auto page = h.call("ocr_recognize_asset", R"({"id":")" + theirs + R"("})");
  ASSERT_TRUE(page.ok) << text_of(page);
  EXPECT_EQ(page.value.dump(),
            R"({"source_w":320,"source_h":96,"lines":[{"quad":[1.0,2.0,3.0,2.0,3.0,4.0,1.0,4.0],"text":"Harbour","confidence":0.875}]})");
  // Answering from the artifact also records the page: one of the two photos has moved from
  // pending to scanned.
  EXPECT_EQ(h.call("ocr_status").value["counts"].dump(), R"({"pending":1,"scanned":1})");

  std::vector<std::string> shared;
  jobs::set_artifact_hand_off({.ingest = {},
                               .share = [&](library::Library& lib, derived::DerivedKind kind) -> Result<void, std::string> {
                                 // The lease file is looked for at the moment of the call, so the
                                 // recorded text shows the order: a release before the share would
                                 // record "other".
                                 shared.push_back(fs::exists(lib.root / ".vornelic/leases/ml.json") && kind == derived::DerivedKind::ocr
                                                      ? "ocr under the lease"
                                                      : "other");
                                 return {};
                               }});
  h.install_models();
  auto recognised = h.call("ocr_recognize_asset", R"({"id":")" + ours + R"("})");
  // The callback refers to the local vector, and the hand-off is set outside this test's own
  // objects. Clearing it before the ASSERT keeps an early return from leaving it behind.
  jobs::set_artifact_hand_off({});
  ASSERT_TRUE(recognised.ok) << text_of(recognised);
  EXPECT_EQ(recognised.value["lines"][0]["text"], "Hello");
  EXPECT_EQ(shared, std::vector<std::string>{"ocr under the lease"});
  EXPECT_FALSE(fs::exists(h.lib->root / ".vornelic/leases/ml.json"));
}

TEST(OcrCommands, ThePassRecognisesEveryPendingPhoto) {
  OcrHome h;
  const std::string a = h.add_photo();
  const std::string b = h.add_photo();
  auto no_engine = h.call("ocr_scan_run", R"({"onEvent":"__CHANNEL__:9","importedSinceUnixMs":null})");
  // A pass without models is an error, not a success that recognised nothing.
  EXPECT_FALSE(no_engine.ok);
  h.install_models();
  auto ran = h.call("ocr_scan_run", R"({"onEvent":"__CHANNEL__:9"})");
  ASSERT_TRUE(ran.ok) << text_of(ran);
  EXPECT_EQ(ran.value, 2);
  std::vector<std::string> messages;
  // The view collects messages for every channel, and 9 is the number in the requests above. The
  // refused call used the same channel, so the count of four also shows that it sent nothing.
  for (const auto& [id, message] : h.view->copy())
    if (id == 9) messages.push_back(message.dump());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.front(), R"({"type":"started","total":2})");
  EXPECT_EQ(messages.back(), R"({"type":"finished","scanned":2,"cancelled":false})");
  auto status = h.call("ocr_status");
  EXPECT_EQ(status.value["counts"].dump(), R"({"pending":0,"scanned":2})");
  auto stored = h.call("ocr_asset_texts", R"({"id":")" + b + R"("})");
  EXPECT_EQ(stored.value["lines"][0]["text"], "Hello");
}

// Another device holding the analysis lease is not "nothing to do": the reply
// names it, as the face pass's does, and nothing is recognised here.
TEST(OcrCommands, APassMeetingAnotherDevicesLeaseNamesIt) {
  OcrHome h;
  h.add_photo();
  h.install_models();
  library::ml_job::LeaseRecord other;
  // Fresh random ids, so the record matches neither this device nor a lease it took itself.
  other.token = Uuid::new_v4();
  other.device_id = Uuid::new_v4();
  other.device_name = "the other laptop";
  other.acquired_ms = other.heartbeat_ms = h.lib->clock->now_ms();
  const auto lease = library::ml_job::lease_path(h.lib->root);
  fs::create_directories(lease.parent_path());
  vornelic::testing::write_text(lease, other.to_json());
  auto reply = h.call("ocr_scan_run", R"({"onEvent":"__CHANNEL__:9"})");
  // A lease held elsewhere is a successful reply. The caller tells the two apart by form: a
  // finished pass answers with a number, as 2 in the test above, and this one with an object
  // carrying a code.
  ASSERT_TRUE(reply.ok) << text_of(reply);
  EXPECT_EQ(reply.value.dump(), R"({"code":"ml_running_elsewhere","device":"the other laptop"})");
  // The photo is still pending, so a later pass can take it up.
  EXPECT_EQ(h.call("ocr_status").value["counts"].dump(), R"({"pending":1,"scanned":0})");
}

}  // namespace
}  // namespace vornelic::app
