// The text recognition pass over a library with stand-in photos and engine:
// batches, statuses, messages, the folder going away, and the filters; then
// the whole call through the analysis pass entry: the lease, the artifacts of
// the text kind going in before and out after every batch, and a run started
// again once the library folder answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/jobs/analysis_pass.h"
#include "core/library/ml_job.h"
#include "core/ocr/indexer.h"
#include "core/ocr/ocr_pass.h"
#include "core/ocr/page_store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"

namespace vornelic::ocr {
namespace {

// Reads one line whose text is the photo's first red value as a word, so that
// each photo's page is its own; red 0 is a page without lines, red 255 an
// engine failure, red 254 a line whose quad is not finite.
class RedEngine final : public OcrEngine {
 public:
  Result<std::vector<OcrLine>, OcrError> recognize(const util::RgbaImage& image) const override {
    const std::uint8_t red = image.pixels[0];
    if (red == 255) return fail(OcrError::recognition("model output `y` holds a value that is not finite"));
    if (red == 0) return std::vector<OcrLine>{};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float x = red == 254 ? nan : 1.0f;
    return std::vector<OcrLine>{{"word" + std::to_string(red), {x, 1, 9, 1, 9, 4, 1, 4}, 0.75f}};
  }
};

struct OcrPassWorld : testing::LibraryWorld {
  library::db::Pool& pool = *lib->pool;
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  std::map<std::string, std::uint8_t> red;  // original path -> red of its photo
  std::set<std::string> undecodable;
  std::map<std::string, std::uint32_t> orientation_seen;
  std::atomic<bool> share_answers{true};
  std::function<void(const std::string&)> on_decode;  // called with the path of every decode
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> events;
  int imported = 0;

  std::string add(std::uint8_t r, const std::string& kind = "photo", std::optional<std::int64_t> orientation = {}) {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.kind = kind;
    row.original_path = "p" + std::to_string(imported) + ".png";
    row.filename = row.original_path;
    row.hash.bytes[0] = static_cast<std::uint8_t>(imported);
    row.hash.bytes[1] = static_cast<std::uint8_t>(imported >> 8);
    row.imported_at = 1000 + imported++;
    row.orientation = orientation;
    testing::insert_asset(pool, row);
    red[row.original_path] = r;
    return row.id;
  }

  indexer::PhotoDecoder decoder() {
    return [this](const std::filesystem::path&, std::string_view relative, std::uint32_t orientation)
               -> Result<util::RgbaImage, std::string> {
      const std::string path(relative);
      if (on_decode) on_decode(path);
      std::lock_guard lock(mutex);
      orientation_seen[path] = orientation;
      if (undecodable.count(path)) return fail("no decoder recognizes " + path);
      return util::RgbaImage{30, 20, std::vector<std::uint8_t>(30 * 20 * 4, red.at(path))};
    };
  }

  Result<indexer::OcrPassResult, std::string> run(std::optional<std::int64_t> since = {}) {
    indexer::OcrIndexConfig config = indexer::job_input(*lib);
    config.imported_since = since;
    config.share_answers = [this] { return share_answers.load(); };
    jobs::PassRequest request;
    request.kind = jobs::PassKind::ocr;
    request.cancel = jobs::JobKind::ocr_scan;
    request.events = [this](const nlohmann::ordered_json& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    const auto engine = std::make_shared<const RedEngine>();
    const auto decode = decoder();
    auto ran = runner.run(request, [&](jobs::PassContext& pass) {
      return indexer::ocr_pass_job(config, lib->pool, engine, decode, pass, 5555);
    });
    EXPECT_TRUE(ran);
    return *ran;
  }
  // The whole call, as ocr_scan_run makes it.
  Result<std::uint32_t, std::string> call(EngineSource engine = {}) {
    if (!engine) engine = [] { return Result<std::shared_ptr<const OcrEngine>, std::string>(std::make_shared<const RedEngine>()); };
    PassCall call;
    call.events = [this](const nlohmann::ordered_json& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    call.decoder = decoder();
    return run_ocr_pass(runner, lib, engine, call);
  }
  std::string status(const std::string& id) {
    auto conn = pool.acquire();
    auto st = (*conn)->prepare("SELECT ocr_status FROM assets WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

TEST(OcrPass, SeventyPhotosInBatchesOfThirtyTwo) {
  OcrPassWorld w;
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(w.add(static_cast<std::uint8_t>(1 + i)));
  const auto result = w.run();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (indexer::OcrPassResult{70, false, false}));
  ASSERT_EQ(w.events.size(), 72u);
  EXPECT_EQ(w.events.front().dump(), "{\"type\":\"started\",\"total\":70}");
  EXPECT_EQ(w.events[1].dump(), "{\"type\":\"progress\",\"done\":1,\"total\":70}");
  EXPECT_EQ(w.events[70].dump(), "{\"type\":\"progress\",\"done\":70,\"total\":70}");
  EXPECT_EQ(w.events.back().dump(), "{\"type\":\"finished\",\"scanned\":70,\"cancelled\":false}");
  for (const auto& id : ids) EXPECT_EQ(w.status(id), "scanned");
  // Each photo's page is stored in the pass's pixels, and its words are searchable.
  const auto page = indexer::load_ocr_page(w.lib->pool, *Uuid::parse(ids[41])).value();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->source_w, 30u);
  ASSERT_EQ(page->lines.size(), 1u);
  EXPECT_EQ(page->lines[0].text, "word42");
  EXPECT_EQ(testing::query_int(w.pool, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'word42'"), 1);
  EXPECT_EQ(testing::query_int(w.pool, "SELECT MIN(scanned_at) = 5555 FROM asset_ocr"), 1);
  // Nothing left: Started 0, Finished 0.
  w.events.clear();
  const auto again = w.run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->finished, 0u);
  EXPECT_EQ(w.types(), (std::vector<std::string>{"started", "finished"}));
}

TEST(OcrPass, FailuresAreRecordedPerPhotoAndThePassGoesOn) {
  OcrPassWorld w;
  const auto bad = w.add(7);
  w.undecodable.insert("p0.png");
  const auto failing = w.add(255);
  const auto not_finite = w.add(254);
  const auto empty = w.add(0);
  const auto fine = w.add(9);
  const auto result = w.run();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->finished, 5u);
  EXPECT_EQ(w.status(bad), "decode_failed");
  EXPECT_EQ(w.status(failing), "processing_failed");
  EXPECT_EQ(w.status(not_finite), "processing_failed");
  EXPECT_EQ(w.status(empty), "scanned");
  EXPECT_EQ(w.status(fine), "scanned");
  // A photo without text has a page without lines; a failed one has none.
  EXPECT_TRUE(indexer::load_ocr_page(w.lib->pool, *Uuid::parse(empty)).value()->lines.empty());
  EXPECT_FALSE(indexer::load_ocr_page(w.lib->pool, *Uuid::parse(not_finite)).value().has_value());
}

TEST(OcrPass, AFolderThatStopsAnsweringLeavesThePhotoPending) {
  OcrPassWorld w;
  const auto first = w.add(3);
  const auto gone = w.add(4);
  const auto after = w.add(5);
  w.undecodable.insert("p1.png");
  w.share_answers = false;
  const auto result = w.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (indexer::OcrPassResult{1, true, true}));
  EXPECT_EQ(w.status(first), "scanned");
  EXPECT_EQ(w.status(gone), "pending");
  EXPECT_EQ(w.status(after), "pending");
  EXPECT_EQ(w.events.back().dump(), "{\"type\":\"finished\",\"scanned\":1,\"cancelled\":true}");
  // Back again: the pass takes up the rest.
  w.share_answers = true;
  w.undecodable.clear();
  EXPECT_EQ(w.run()->finished, 2u);
  EXPECT_EQ(w.status(gone), "scanned");
}

TEST(OcrPass, OnlyPendingPhotosSinceTheBoundAndOrientationReadSafely) {
  OcrPassWorld w;
  const auto old_photo = w.add(1);                     // imported 1000
  const auto video = w.add(2, "video");                // 1001
  const auto live = w.add(3, "live_photo", {});        // 1002, NULL orientation
  const auto turned = w.add(4, "photo", 6);            // 1003
  const auto odd = w.add(5, "photo", 1ll << 40);       // 1004, out of range
  testing::exec_sql(w.pool, "UPDATE assets SET deleted_at = 1 WHERE id = ?1", {old_photo});
  const auto result = w.run(1002);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->finished, 3u);  // the bound is inclusive
  EXPECT_EQ(w.status(video), "pending");
  EXPECT_EQ(w.status(live), "scanned");
  EXPECT_EQ(w.orientation_seen.at("p2.png"), 1u);
  EXPECT_EQ(w.orientation_seen.at("p3.png"), 6u);
  EXPECT_EQ(w.orientation_seen.at("p4.png"), 1u);
  EXPECT_EQ(w.status(turned), "scanned");
  EXPECT_EQ(w.status(odd), "scanned");
  EXPECT_EQ(w.orientation_seen.count("p0.png"), 0u);
}

TEST(OcrPass, ACancelFinishesThePhotoOnThePoolAndStops) {
  OcrPassWorld w;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(w.add(static_cast<std::uint8_t>(10 + i)));
  w.on_decode = [&](const std::string& path) {
    if (path == "p1.png") w.runner.cancel(jobs::JobKind::ocr_scan);
  };
  const auto result = w.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (indexer::OcrPassResult{2, true, false}));
  EXPECT_EQ(w.status(ids[1]), "scanned");
  EXPECT_EQ(w.status(ids[2]), "pending");
  EXPECT_EQ(w.events.back().dump(), "{\"type\":\"finished\",\"scanned\":2,\"cancelled\":true}");
}

// What the analysis entry hands the artifacts to, logged in order with the
// photos the pass decodes; taken out again at the end of the test.
struct HandOffLog {
  std::mutex mutex;
  std::vector<std::string> log;
  std::function<void(library::Library&)> on_share;
  HandOffLog() {
    jobs::set_artifact_hand_off({
        .ingest = [this](library::Library&, derived::DerivedKind kind) -> Result<void, std::string> {
          note(kind == derived::DerivedKind::ocr ? "ingest ocr" : "ingest other");
          return {};
        },
        .share = [this](library::Library& lib, derived::DerivedKind kind) -> Result<void, std::string> {
          const bool held = std::filesystem::exists(library::ml_job::lease_path(lib.root));
          note(std::string(kind == derived::DerivedKind::ocr ? "share ocr" : "share other") + (held ? "" : " unheld"));
          if (on_share) on_share(lib);
          return {};
        },
    });
  }
  ~HandOffLog() { jobs::set_artifact_hand_off({}); }
  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
};

TEST(OcrPassCall, UnderTheLeaseTheTextArtifactsComeInFirstAndGoOutAfterEveryBatch) {
  OcrPassWorld w;
  HandOffLog hand_off;
  w.on_decode = [&](const std::string& path) { hand_off.note("decode " + path); };
  for (int i = 0; i < 3; ++i) w.add(static_cast<std::uint8_t>(20 + i));
  const auto n = w.call();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  // Ingest (which sends earlier results out too) before the first photo; the
  // batch of three, then the empty batch that ends the run, each followed by
  // the share; all of it while the lease was held, and the lease given back.
  EXPECT_EQ(hand_off.log, (std::vector<std::string>{"ingest ocr", "share ocr", "decode p0.png", "decode p1.png",
                                                    "decode p2.png", "share ocr", "share ocr"}));
  EXPECT_FALSE(std::filesystem::exists(library::ml_job::lease_path(w.lib->root)));
  EXPECT_EQ(w.types(), (std::vector<std::string>{"started", "progress", "progress", "progress", "finished"}));
}

TEST(OcrPassCall, AnEngineThatCannotBeBuiltEndsTheCallWithItsTextAndNothingElse) {
  OcrPassWorld w;
  HandOffLog hand_off;
  const auto photo = w.add(5);
  const auto n = w.call([] {
    return Result<std::shared_ptr<const OcrEngine>, std::string>(
        fail("no Live Text language pack is installed — download one under Settings › Live Text"));
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no Live Text language pack is installed — download one under Settings › Live Text");
  EXPECT_TRUE(w.events.empty());
  EXPECT_TRUE(hand_off.log.empty());
  EXPECT_EQ(w.status(photo), "pending");
  EXPECT_FALSE(std::filesystem::exists(library::ml_job::lease_path(w.lib->root)));
}

// A photo that does not decode while the library folder is gone: it stays
// pending, the run ends as the folder's, and once the folder answers again
// (the entry waits one step of 2 s) the driver runs again from its Started.
TEST(OcrPassCall, AFolderThatGoesAwayIsWaitedForAndTheRunStartsAgain) {
  OcrPassWorld w;
  HandOffLog hand_off;
  const auto first = w.add(3);
  const auto gone = w.add(4);
  const auto manifest = w.lib->root / ".vornelic" / "library.json";
  const auto aside = w.dir / "library.json";
  w.undecodable.insert("p1.png");
  w.on_decode = [&](const std::string& path) {
    if (path == "p1.png" && w.undecodable.count(path)) std::filesystem::rename(manifest, aside);
  };
  // The share after the cut-short batch: the folder comes back, the photo reads.
  hand_off.on_share = [&](library::Library&) {
    if (!std::filesystem::exists(aside)) return;
    std::filesystem::rename(aside, manifest);
    std::lock_guard lock(w.mutex);
    w.undecodable.clear();
  };
  const auto n = w.call();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(w.status(first), "scanned");
  EXPECT_EQ(w.status(gone), "scanned");
  std::vector<std::string> dumps;
  for (const auto& e : w.events) dumps.push_back(e.dump());
  EXPECT_EQ(dumps, (std::vector<std::string>{
                       R"({"type":"started","total":2})", R"({"type":"progress","done":1,"total":2})",
                       R"({"type":"finished","scanned":1,"cancelled":true})", R"({"type":"started","total":1})",
                       R"({"type":"progress","done":1,"total":1})",
                       R"({"type":"finished","scanned":1,"cancelled":false})"}));
  EXPECT_EQ(std::count(hand_off.log.begin(), hand_off.log.end(), "ingest ocr"), 2);
  EXPECT_FALSE(std::filesystem::exists(library::ml_job::lease_path(w.lib->root)));
}

}  // namespace
}  // namespace vornelic::ocr
