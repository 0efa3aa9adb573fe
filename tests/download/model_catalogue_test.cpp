// The compiled-in records, the features' sets, the models folder and its
// presence rows, and what the downloader does with a record whose digest this
// build does not know.
#include <gtest/gtest.h>

#include <set>

#include "core/download/model_catalogue.h"
#include "core/download/model_download.h"
#include "core/download/model_store.h"
#include "tests/support/digest.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::model_catalogue {
namespace {

namespace fs = std::filesystem;
using model_download::DownloadEvent;
using model_download::ModelFile;
using model_download::ModelSet;
using testing::HttpAnswer;
using testing::HttpRequest;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::TempDir;

// No override of any record is in force.
struct NoOverrides {
  // The guards live as long as the struct, so a test declares its NoOverrides before it asks for a
  // record.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  NoOverrides() {
    // The names come from override_variables() itself, so a variable added there is cleared here
    // without a change. One left set in the developer's shell would otherwise alter the sizes and
    // digests the tests expect.
    for (const auto& v : override_variables()) unset.push_back(std::make_unique<ScopedEnv>(v.c_str(), nullptr));
  }
};

// Each record is compared with literals written out a second time, so a changed name, path or size
// has to be changed here too, on purpose.
TEST(ModelCatalogue, RecordsAreTheListedFilesAndNoneClaimsADigest) {
  NoOverrides clean;
  struct Row {
    ModelFile file;
    const char* name;
    const char* path;
    std::uint64_t size;
  };
  // The record functions run while this table is built, which is why the overrides must be gone
  // before it.
  const Row rows[] = {
      {face_detector(), "scrfd_10g_bnkps.onnx", "/face/auraface-v1/scrfd_10g_bnkps.onnx", 16923827},
      {face_embedder(), "glintr100.onnx", "/face/auraface-v1/glintr100.onnx", 260694151},
      {text_detector(), "ch_PP-OCRv5_det_mobile.onnx", "/ocr/pp-ocrv5-rapidocr-3.9.2/det/ch_PP-OCRv5_det_mobile.onnx",
       4819576},
      {text_recognizer(OcrPack::latin), "latin_PP-OCRv5_rec_mobile.onnx",
       "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/latin_PP-OCRv5_rec_mobile.onnx", 7904513},
      {text_recognizer(OcrPack::cjk), "ch_PP-OCRv5_rec_mobile.onnx",
       "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/ch_PP-OCRv5_rec_mobile.onnx", 16631306},
      {text_recognizer(OcrPack::cyrillic), "cyrillic_PP-OCRv5_rec_mobile.onnx",
       "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/cyrillic_PP-OCRv5_rec_mobile.onnx", 8074092},
      {subject_segmenter(), "BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx",
       "/segment/birefnet-general-swin-v1-tiny/BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx", 224005088},
      {scene_encoder(), "clip-vit-b-32-visual-int8.onnx",
       "/tag/clip-vit-b-32-openai-int8/clip-vit-b-32-visual-int8.onnx", 96195402},
      {basemap_pack(), "world-basemap.sqlite", "/map/world-basemap-2026.10/world-basemap.sqlite", 62689280},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.file.file_name, r.name);
    // The record keeps the compiled-in endpoint in its URL. Pointing downloads at another server
    // is a later step and does not show here.
    EXPECT_EQ(r.file.url, std::string(model_download::kModelsEndpoint) + r.path) << r.name;
    EXPECT_EQ(r.file.size_bytes, r.size) << r.name;
    // "unknown" stands in the place of a digest that is not pinned. The UnknownDigests tests below
    // show what the downloader makes of it.
    EXPECT_EQ(r.file.sha256, "unknown") << r.name;
  }
  // The table has nine rows, so a record added to records() without a row here fails the test
  // instead of going unchecked.
  EXPECT_EQ(records().size(), std::size(rows));
  const auto rt = runtime_package();
  EXPECT_EQ(rt.archive_name, "onnxruntime-linux-x64-1.26.0.tgz");
  EXPECT_EQ(rt.url, std::string(model_download::kModelsEndpoint) + "/onnxruntime/1.26.0/onnxruntime-linux-x64-1.26.0.tgz");
  // The member inside the archive carries the version in its name, while the name the library is
  // installed under does not.
  EXPECT_EQ(rt.member_path, "onnxruntime-linux-x64-1.26.0/lib/libonnxruntime.so.1.26.0");
  EXPECT_EQ(rt.library_name, "libonnxruntime.so");
  EXPECT_EQ(rt.size_bytes, 8590023u);
  EXPECT_FALSE(rt.is_zip);
  EXPECT_EQ(rt.archive_sha256, "unknown");
  EXPECT_EQ(rt.library_sha256, "unknown");
  const auto vars = override_variables();
  // A set drops duplicates, so the sizes differ as soon as two records share a variable. One
  // setting would then change both.
  EXPECT_EQ(std::set<std::string>(vars.begin(), vars.end()).size(), vars.size());
}

TEST(ModelCatalogue, TheEnvironmentReplacesADigestAndASizeOnlyWithValidOnes) {
  NoOverrides clean;
  const std::string digest = testing::sha256_hex("model");
  {
    // The variables are set before face_embedder() is called, because a record takes them in at
    // the time of the call.
    ScopedEnv sha("VORNELIC_MODEL_FACE_EMBEDDER_SHA256", digest.c_str());
    ScopedEnv size("VORNELIC_MODEL_FACE_EMBEDDER_SIZE", "5");
    EXPECT_EQ(face_embedder().sha256, digest);
    EXPECT_EQ(face_embedder().size_bytes, 5u);
    EXPECT_EQ(face_detector().sha256, "unknown");  // one record's variables touch no other
  }
  {
    // An invalid value leaves the compiled-in one standing. "12x" begins with digits, so a parser
    // that stopped at the first bad character would give 12 instead of 62689280.
    ScopedEnv sha("VORNELIC_MAP_PACK_SHA256", "not a digest");
    ScopedEnv size("VORNELIC_MAP_PACK_SIZE", "12x");
    EXPECT_EQ(basemap_pack().sha256, "unknown");
    EXPECT_EQ(basemap_pack().size_bytes, 62689280u);
  }
  // The runtime has two digests, one for the archive as downloaded and one for the library taken
  // out of it, but a single size, the archive's.
  ScopedEnv archive("VORNELIC_RUNTIME_ARCHIVE_SHA256", digest.c_str());
  ScopedEnv library("VORNELIC_RUNTIME_LIBRARY_SHA256", digest.c_str());
  ScopedEnv size("VORNELIC_RUNTIME_ARCHIVE_SIZE", "77");
  EXPECT_EQ(runtime_package().archive_sha256, digest);
  EXPECT_EQ(runtime_package().library_sha256, digest);
  EXPECT_EQ(runtime_package().size_bytes, 77u);
}

// Keeps the order of the set, so a comparison with the result checks the order of the files as
// well as their presence.
std::vector<std::string> names(const ModelSet& set) {
  std::vector<std::string> out;
  for (const auto& f : set.files) out.push_back(f.file_name);
  return out;
}

TEST(ModelCatalogue, FeatureSetsListTheirFilesInOrderWithTheRuntime) {
  NoOverrides clean;
  TempDir home;
  // The temporary folder gives an absolute data home, which makes the models folder predictable
  // and independent of the user's own.
  ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").c_str());
  const fs::path models = home.path() / "data" / "vornelic" / "onnx";
  auto face = face_set().value();
  EXPECT_EQ(face.models_dir, models);
  EXPECT_EQ(names(face), (std::vector<std::string>{"scrfd_10g_bnkps.onnx", "glintr100.onnx"}));
  ASSERT_TRUE(face.runtime.has_value());
  EXPECT_EQ(face.runtime->library_name, "libonnxruntime.so");
  EXPECT_FALSE(face.program_dir.empty());
  // Cyrillic is asked for twice but its recognizer must be listed once, otherwise the same file
  // would be handled twice. The detector comes first, and cyrillic stays ahead of latin as in the
  // request.
  const OcrPack asked[] = {OcrPack::cyrillic, OcrPack::latin, OcrPack::cyrillic};
  EXPECT_EQ(names(text_set(asked).value()),
            (std::vector<std::string>{"ch_PP-OCRv5_det_mobile.onnx", "cyrillic_PP-OCRv5_rec_mobile.onnx",
                                      "latin_PP-OCRv5_rec_mobile.onnx"}));
  // With no pack asked for, the detector is still needed and stands alone in the set.
  EXPECT_EQ(names(text_set({}).value()), std::vector<std::string>{"ch_PP-OCRv5_det_mobile.onnx"});
  EXPECT_EQ(names(subject_set().value()),
            std::vector<std::string>{"BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx"});
  EXPECT_EQ(names(tag_set().value()), std::vector<std::string>{"clip-vit-b-32-visual-int8.onnx"});
  EXPECT_TRUE(tag_set().value().runtime.has_value());
}

TEST(ModelStore, TheModelsFolderFollowsAnAbsoluteDataHomeOnly) {
  TempDir home;
  // HOME is set for the fallback further down, so that the expected path lies in the temporary
  // folder.
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(model_store::models_dir(), fs::path("/srv/data/vornelic/onnx"));
  }
  // A relative data home would make the folder depend on the current directory. It is ignored, and
  // the path falls back to .local/share under HOME.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(model_store::models_dir(), home.path() / ".local/share/vornelic/onnx");
  EXPECT_FALSE(fs::exists(home.path() / ".local"));  // nothing is created
  // A default-constructed error reports the missing data directory, while the io kind puts a
  // prefix before its own detail.
  EXPECT_EQ(model_store::ModelStoreError{}.display(), "app data directory not found");
  EXPECT_EQ((model_store::ModelStoreError{model_store::ModelStoreError::Kind::io, "disk full"}).display(),
            "filesystem error: disk full");
}

TEST(ModelStore, PresenceRowsTestTheFileGiveItsSizeAndFindTheRuntimeWhereItIsLoadedFrom) {
  TempDir dir;
  const fs::path models = dir / "onnx", program = dir / "program";
  // A directory under a record's name exists but is not a file, so its row must say absent.
  fs::create_directories(models / "folder.onnx");
  fs::create_directories(program);
  testing::write_text(models / "plain.onnx", "x");
  testing::write_text(dir / "elsewhere.onnx", "x");
  // One link leads to a real file outside the models folder and counts as present. The other leads
  // to nothing and counts as absent, so the test of presence follows links.
  fs::create_symlink(dir / "elsewhere.onnx", models / "link.onnx");
  fs::create_symlink(dir / "gone.onnx", models / "dangling.onnx");
  const std::string digest = testing::sha256_hex("x");
  // The record sizes 10 to 50 all differ from the one byte on disk, so each row shows which of the
  // two sizes it took. The URLs are placeholders, as nothing is fetched here.
  ModelSet set{models,
               {{"plain.onnx", "u", digest, 10}, {"link.onnx", "u", "unknown", 20}, {"dangling.onnx", "u", digest, 30},
                {"folder.onnx", "u", digest, 40}, {"missing.onnx", "u", digest, 50}},
               runtime_package(),
               program};
  auto rows = model_store::model_files_status(set);
  // Five rows for the files, in the order of the set, and one for the runtime at the end.
  ASSERT_EQ(rows.size(), 6u);
  const bool present[] = {true, true, false, false, false, false};
  // Stops before the runtime's row, which has no entry in set.files and is checked on its own
  // below.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].filename, set.files[i].file_name);
    EXPECT_EQ(rows[i].path, models / set.files[i].file_name);
    EXPECT_EQ(rows[i].present, present[i]) << rows[i].filename;
    // A file that is there counts with its own size, not the record's.
    EXPECT_EQ(rows[i].size_bytes, present[i] ? 1u : set.files[i].size_bytes) << rows[i].filename;
    // Row 1 is link.onnx, the one with an unknown digest. It is present and yet not downloadable,
    // while the missing files with a digest are downloadable: the two answers are independent.
    EXPECT_EQ(rows[i].downloadable, i != 1) << rows[i].filename;
  }
  EXPECT_EQ(rows[5].filename, "libonnxruntime.so");
  EXPECT_FALSE(rows[5].present);
  // With no library in either place, the row names the models folder as its path and gives the
  // size of the archive.
  EXPECT_EQ(rows[5].path, models / "libonnxruntime.so");
  EXPECT_FALSE(rows[5].downloadable);
  EXPECT_EQ(rows[5].size_bytes, set.runtime->size_bytes);

  // The library is put in the models folder first and then beside the program as well. The answer
  // changes although the first copy is still there, which proves that the program's folder wins.
  testing::write_text(models / "libonnxruntime.so", "lib");
  EXPECT_EQ(model_store::installed_runtime(set), models / "libonnxruntime.so");
  testing::write_text(program / "libonnxruntime.so", "lib");
  EXPECT_EQ(model_store::installed_runtime(set), program / "libonnxruntime.so");
  rows = model_store::model_files_status(set);
  EXPECT_TRUE(rows[5].present);
  EXPECT_EQ(rows[5].path, program / "libonnxruntime.so");
  // Once found, the row gives the three bytes of "lib" and no longer the archive's size.
  EXPECT_EQ(rows[5].size_bytes, 3u);

  // Pins the exact fields of the JSON. load_error has to be there as null even when there is no
  // error to report.
  EXPECT_EQ(model_store::status_json({rows[0]}).dump(),
            json::Value::array({json::Value::object({{"filename", "plain.onnx"},
                                                     {"path", (models / "plain.onnx").string()},
                                                     {"present", true},
                                                     {"size_bytes", 1},
                                                     {"downloadable", true},
                                                     {"load_error", nullptr}})})
                .dump());
  EXPECT_EQ(model_store::model_files_status(ModelSet{models, {}}).size(), 0u);
}

// Answers each request with "body" and counts it, so a test can prove that a refusal came before
// anything was sent. The order of the members matters: the handler uses requests, and models needs
// the address of http.
struct CountingServer {
  std::atomic<int> requests{0};
  HttpServer http{[this](const HttpRequest&) {
    ++requests;
    return HttpAnswer{200, "body", "application/octet-stream"};
  }};
  ScopedEnv models{model_download::kModelsUrlVariable, http.base_url().c_str()};
};

struct Run {
  std::vector<std::string> events;
  Result<void, model_download::DownloadFailure> result;
};

// Runs a whole download with a cancel flag that stays unset, and keeps the events as compact JSON
// so that tests can compare them as text.
Run download(const ModelSet& set) {
  Run run;
  run.result = model_download::download_files(
      set, [&](const DownloadEvent& e) { run.events.push_back(model_download::to_json(e).dump()); },
      compute::make_cancel_flag());
  return run;
}

TEST(UnknownDigests, AFileWithoutAPinnedDigestIsNeverFetchedButOnePlacedByHandIsUsed) {
  CountingServer server;
  TempDir dir;
  const fs::path models = dir / "onnx";
  const std::string known = "known.onnx";
  // The first record fits the server's answer in digest and in size, 4 bytes. The second has no
  // digest, and a size of 1000 that the file placed below does not have.
  ModelSet set{models,
               {{known, std::string(model_download::kModelsEndpoint) + "/k", testing::sha256_hex("body"), 4},
                {"hand.onnx", std::string(model_download::kModelsEndpoint) + "/h", "unknown", 1000}}};
  auto refused = download(set);
  ASSERT_FALSE(refused.result.has_value());
  const std::string message = "no checksum of hand.onnx is known to this build, so it is not downloaded; place the "
                              "file at " + (models / "hand.onnx").string() + " by hand";
  EXPECT_EQ(model_download::error_payload(refused.result).dump(),
            json::Value::object({{"code", "checksum"}, {"file", "hand.onnx"}, {"message", message}}).dump());
  // The failed event comes last and carries the same code, file and message as the returned error.
  EXPECT_EQ(refused.events.back(),
            json::Value::object({{"type", "failed"}, {"file", "hand.onnx"}, {"code", "checksum"}, {"message", message}})
                .dump());
  // The files are taken in order, so known.onnx was fetched before hand.onnx was refused, and it
  // stays installed.
  EXPECT_EQ(server.requests.load(), 1);  // the known file only
  EXPECT_EQ(testing::read_text(models / known), "body");
  EXPECT_FALSE(fs::exists(models / "hand.onnx"));

  // This text has 18 bytes where the record says 1000. Without a digest there is nothing to prove
  // the file against, so being there is enough.
  testing::write_text(models / "hand.onnx", "placed by the user");
  auto used = download(set);
  ASSERT_TRUE(used.result.has_value());
  // Event 0 is the start and event 1 the skipped known.onnx. Files that are skipped send no
  // progress, so hand.onnx is event 2.
  EXPECT_EQ(used.events[2], R"({"type":"file_done","file":"hand.onnx","skipped":true})");
  EXPECT_EQ(testing::read_text(models / "hand.onnx"), "placed by the user");
  EXPECT_EQ(server.requests.load(), 1);
}

TEST(UnknownDigests, TheRuntimeIsTakenFromBesideTheProgramOrByHandAndElseRefused) {
  NoOverrides clean;
  CountingServer server;
  TempDir dir;
  fs::create_directories(dir / "program");
  // The runtime's record is copied into the set now, with both digests unknown. The loop at the
  // end reuses this set and is not touched by the variable set in between.
  ModelSet set{dir / "onnx", {}, runtime_package(), dir / "program"};
  auto refused = download(set);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().code, model_download::FailureCode::checksum);
  // The error names the archive, which is what would be downloaded, but its message gives the path
  // of the library, which is what the user has to place.
  EXPECT_EQ(refused.result.error().file, "onnxruntime-linux-x64-1.26.0.tgz");
  EXPECT_NE(refused.result.error().message.find((dir / "onnx" / "libonnxruntime.so").string()), std::string::npos);
  {
    const std::string digest = testing::sha256_hex("body");
    ScopedEnv archive("VORNELIC_RUNTIME_ARCHIVE_SHA256", digest.c_str());
    // The set is built anew because runtime_package() must be called with the variable in force.
    // The archive's digest is now known and the library's is not, so the refusal names the
    // library, still before any request.
    auto library_unknown = download(ModelSet{dir / "onnx", {}, runtime_package(), dir / "program"});
    ASSERT_FALSE(library_unknown.result.has_value());
    EXPECT_EQ(library_unknown.result.error().file, "libonnxruntime.so");
  }
  EXPECT_EQ(server.requests.load(), 0);

  // Each place is tried alone. The library is removed at the end of a round, so the second round
  // cannot pass on the copy left by the first.
  for (const fs::path& place : {dir / "onnx", dir / "program"}) {
    testing::write_text(place / "libonnxruntime.so", "a library");
    auto used = download(set);
    ASSERT_TRUE(used.result.has_value()) << place;
    EXPECT_EQ(used.events[1], R"({"type":"file_done","file":"libonnxruntime.so","skipped":true})") << place;
    fs::remove(place / "libonnxruntime.so");
  }
  EXPECT_EQ(server.requests.load(), 0);
}

}  // namespace
}  // namespace vornelic::model_catalogue
