// The tagging pass over a real catalog and real thumbnail files: what it
// selects and counts, what it stores in one transaction, the statuses of
// unreadable thumbnails and failed encodings, its messages, the imported-since
// bound, cancellation and a store that fails half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/jobs/pass_runner.h"
#include "core/library/paths.h"
#include "core/tags/tag_pass.h"
#include "core/thumb_cache/render.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_dir.h"

namespace vornelic::tags {
namespace {

using testing::AssetRow;

struct Colour {
  std::uint8_t r, g, b;
};

// Stands for the scene model: the thumbnail's first pixel decides. Red earns
// dog and beach, green cat, grey nothing; magenta makes the model fail.
Result<std::vector<LabelScore>, EncodeFailure> by_colour(const util::RgbaImage& img) {
  const std::uint8_t* p = img.pixel(0, 0);
  auto near = [&](int r, int g, int b) { return std::abs(p[0] - r) < 20 && std::abs(p[1] - g) < 20 && std::abs(p[2] - b) < 20; };
  if (near(220, 30, 30)) return std::vector<LabelScore>{{"dog", 0.6f}, {"beach", 0.3f}};
  if (near(30, 220, 30)) return std::vector<LabelScore>{{"cat", 0.9f}};
  if (near(220, 30, 220)) return fail(EncodeFailure{"the model reports no outputs"});
  return std::vector<LabelScore>{};
}

struct PassWorld {
  testing::TempDir dir;
  std::filesystem::path root = dir / "Lib";
  std::shared_ptr<library::db::Pool> pool;
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  std::vector<nlohmann::ordered_json> events;
  int next = 0;

  PassWorld() {
    std::filesystem::create_directories(root / ".vornelic");
    pool = testing::open_catalog_file(dir / "catalog.db");
  }

  // An asset with (unless `thumb` is false) a 512 thumbnail of one colour.
  AssetRow add(Colour c, std::string kind = "photo", bool thumb = true, std::int64_t imported_at = 0) {
    AssetRow row;
    ++next;
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", next);
    row.id = id;
    row.kind = std::move(kind);
    row.original_path = "p/" + std::to_string(next) + ".jpg";
    row.filename = std::to_string(next) + ".jpg";
    row.hash = hash::ContentHash::of_bytes(row.id);
    row.imported_at = imported_at ? imported_at : 1000 + next;
    testing::insert_asset(*pool, row);
    if (thumb) {
      testing::insert_thumb_rows(*pool, root, std::span<const AssetRow>(&row, 1));
      util::RgbaImage img{64, 48, {}};
      for (int i = 0; i < 64 * 48; ++i) img.pixels.insert(img.pixels.end(), {c.r, c.g, c.b, 255});
      auto webp = thumb_cache::encode_webp_lossy(img);
      EXPECT_TRUE(webp);
      const auto path = library::thumbnail_path(root, row.hash, 512);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *webp;
    }
    return row;
  }

  bool share_unanswered = false;
  Result<std::uint32_t, std::string> run(TagIndexConfig config) {
    jobs::PassRequest request;
    request.kind = jobs::PassKind::tags;
    request.cancel = jobs::JobKind::tag_scan;
    request.events = [this](const nlohmann::ordered_json& e) { events.push_back(e); };
    auto pass = runner.begin(request);
    EXPECT_TRUE(pass);
    return run_batches(config, *pool, *pass, {}, &share_unanswered);
  }

  TagIndexConfig config() { return job_input(root, by_colour); }

  std::string status(const AssetRow& a) {
    auto conn = pool->acquire();
    auto st = (*conn)->prepare("SELECT tag_status FROM assets WHERE id = ?1");
    st->bind(1, a.id);
    EXPECT_TRUE(*st->step());
    return *st->read_text(0);
  }
  std::vector<std::string> tags(const AssetRow& a) {
    std::vector<std::string> out;
    auto conn = pool->acquire();
    auto st = (*conn)->prepare(
        "SELECT label_id, probability FROM asset_tags WHERE asset_id = ?1 ORDER BY probability DESC");
    st->bind(1, a.id);
    while (*st->step()) out.push_back(*st->read_text(0) + "=" + std::to_string(*st->read_opt_double(1).value()));
    return out;
  }
  std::string tag_text(const AssetRow& a) {
    auto conn = pool->acquire();
    auto st = (*conn)->prepare("SELECT tag_text FROM assets_fts_map WHERE asset_id = ?1");
    st->bind(1, a.id);
    if (!*st->step()) return "<no document>";
    return *st->read_text(0);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

constexpr Colour kRed{220, 30, 30}, kGreen{30, 220, 30}, kGrey{128, 128, 128}, kMagenta{220, 30, 220};

TEST(TagPass, TagsWhatHasAThumbnailAndMarksWhatFails) {
  PassWorld w;
  const AssetRow red = w.add(kRed);
  const AssetRow video = w.add(kGreen, "video");
  const AssetRow grey = w.add(kGrey, "live_photo");
  const AssetRow broken = w.add(kMagenta);
  const AssetRow gone = w.add(kRed);
  std::filesystem::remove(library::thumbnail_path(w.root, gone.hash, 512));
  // Not taken up: no thumbnail yet, in the trash, missing, another kind.
  const AssetRow no_thumb = w.add(kRed, "photo", false);
  const AssetRow trashed = w.add(kRed);
  testing::exec_sql(*w.pool, "UPDATE assets SET deleted_at = 5 WHERE id = ?1", {trashed.id});
  const AssetRow missing = w.add(kRed);
  testing::exec_sql(*w.pool, "UPDATE assets SET missing_since = 5 WHERE id = ?1", {missing.id});
  const AssetRow other = w.add(kRed, "screen_recording_sidecar");

  auto n = w.run(w.config());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(w.status(red), "tagged");
  EXPECT_EQ(w.tags(red), (std::vector<std::string>{"dog=0.600000", "beach=0.300000"}));
  EXPECT_EQ(w.tag_text(red).substr(0, 25), "Dog dogs puppy Hund Hunde");
  EXPECT_NE(w.tag_text(red).find(" Beach "), std::string::npos);
  EXPECT_EQ(w.status(video), "tagged");
  EXPECT_EQ(w.tags(video), std::vector<std::string>{"cat=0.900000"});
  // Nothing above the threshold is a finished asset with no labels.
  EXPECT_EQ(w.status(grey), "tagged");
  EXPECT_TRUE(w.tags(grey).empty());
  EXPECT_EQ(w.tag_text(grey), "");
  EXPECT_EQ(w.status(broken), "processing_failed");
  EXPECT_EQ(w.status(gone), "decode_failed");
  for (const AssetRow* a : {&no_thumb, &trashed, &missing, &other}) EXPECT_EQ(w.status(*a), "pending") << a->id;

  ASSERT_EQ(w.events.size(), 7u);
  EXPECT_EQ(w.events.front().dump(), R"({"type":"started","total":5})");
  EXPECT_EQ(w.events[5].dump(), R"({"type":"progress","done":5,"total":5})");
  EXPECT_EQ(w.events.back().dump(), R"({"type":"finished","scanned":5,"cancelled":false})");

  // A second pass finds nothing left.
  w.events.clear();
  auto again = w.run(w.config());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(w.types(), (std::vector<std::string>{"started", "finished"}));
}

TEST(TagPass, WorksInBatchesBoundedByImportTimeAndStopsWhenCancelled) {
  PassWorld w;
  // Batches of 4 over 10: 4, 4, 2 and an empty one; every asset once.
  for (int i = 0; i < 10; ++i) w.add(i % 2 ? kRed : kGreen);
  TagIndexConfig small = w.config();
  small.batch_size = 4;
  int runs = 0;
  small.tag_image = [&](const util::RgbaImage& img) {
    ++runs;
    return by_colour(img);
  };
  auto n = w.run(small);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(w.events.size(), 12u);
  EXPECT_EQ(w.events.front().dump(), R"({"type":"started","total":10})");
  EXPECT_EQ(w.events[10].dump(), R"({"type":"progress","done":10,"total":10})");

  // The bound is inclusive, in the count and the selection.
  PassWorld b;
  const AssetRow early = b.add(kRed, "photo", true, 100);
  const AssetRow at = b.add(kRed, "photo", true, 200);
  const AssetRow late = b.add(kRed, "photo", true, 300);
  TagIndexConfig bounded = b.config();
  bounded.imported_since = 200;
  auto m = b.run(bounded);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 2u);
  EXPECT_EQ(b.events.front().dump(), R"({"type":"started","total":2})");
  EXPECT_EQ(b.status(early), "pending");
  EXPECT_EQ(b.status(at), "tagged");
  EXPECT_EQ(b.status(late), "tagged");

  // A cancel while an asset is on the pool: that asset is finished, the pass
  // stops before the next one.
  PassWorld c;
  for (int i = 0; i < 5; ++i) c.add(kRed);
  TagIndexConfig cancelling = c.config();
  std::atomic<int> seen = 0;
  cancelling.tag_image = [&](const util::RgbaImage& img) {
    if (++seen == 2) c.runner.cancel(jobs::JobKind::tag_scan);
    return by_colour(img);
  };
  auto k = c.run(cancelling);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, 2u);
  EXPECT_EQ(c.events.back().dump(), R"({"type":"finished","scanned":2,"cancelled":true})");
  EXPECT_EQ(testing::query_int(*c.pool, std::string("SELECT COUNT(*) FROM assets WHERE tag_status = 'pending'")), 3);

  // A cancel that stops the model in the middle of its run leaves that asset
  // pending, not failed.
  PassWorld d;
  const AssetRow stopped = d.add(kRed);
  d.add(kRed);
  TagIndexConfig stopping = d.config();
  stopping.tag_image = [&](const util::RgbaImage&) -> Result<std::vector<LabelScore>, EncodeFailure> {
    d.runner.cancel(jobs::JobKind::tag_scan);
    return fail(EncodeFailure{"inference failed: the run was cancelled", true});
  };
  auto s = d.run(stopping);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 0u);
  EXPECT_EQ(d.status(stopped), "pending");
  EXPECT_EQ(d.events.back().dump(), R"({"type":"finished","scanned":0,"cancelled":true})");
}

// The share gone: the unreadable thumbnail is not the asset's fault, it stays
// pending and nothing after it is looked at in this run.
TEST(TagPass, AThumbnailUnreadableWhileTheShareIsAwayStaysPending) {
  PassWorld w;
  const AssetRow first = w.add(kRed);
  const AssetRow gone = w.add(kRed);
  const AssetRow after = w.add(kGreen);
  std::filesystem::remove(library::thumbnail_path(w.root, gone.hash, 512));
  TagIndexConfig config = w.config();
  config.share_check = [] { return false; };
  auto n = w.run(config);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(w.status(first), "tagged");
  EXPECT_EQ(w.status(gone), "pending");
  EXPECT_EQ(w.status(after), "pending");
  // The run ends as cancelled and says why, so that its caller waits for the
  // share and runs again; once the folder is back the rest is taken up.
  EXPECT_TRUE(w.share_unanswered);
  EXPECT_EQ(w.events.back().dump(), R"({"type":"finished","scanned":1,"cancelled":true})");
  w.events.clear();
  auto again = w.run(w.config());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u);
  EXPECT_FALSE(w.share_unanswered);
  EXPECT_EQ(w.status(gone), "decode_failed");
  EXPECT_EQ(w.status(after), "tagged");
}

// A store that fails inside an asset's transaction leaves none of it: no
// rows, no search text, still pending; the batch fails with the cause.
TEST(TagPass, AFailedStoreLeavesNothingOfThatAsset) {
  PassWorld w;
  const AssetRow ok = w.add(kGreen);
  const AssetRow bad = w.add(kRed);
  testing::exec_sql(*w.pool, std::string_view(
                    "CREATE TRIGGER no_beach BEFORE INSERT ON asset_tags WHEN NEW.label_id = 'beach' "
                    "BEGIN SELECT RAISE(ABORT, 'no beaches here'); END"));
  auto n = w.run(w.config());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "database error: no beaches here");
  EXPECT_EQ(w.events.back().dump(), R"({"type":"failed","message":"database error: no beaches here"})");
  EXPECT_EQ(w.status(ok), "tagged");
  EXPECT_EQ(w.status(bad), "pending");
  EXPECT_TRUE(w.tags(bad).empty());
  EXPECT_EQ(w.tag_text(bad), "<no document>");
}

constexpr const char* kCrashRoot = "VORNELIC_TAGS_CRASH_ROOT";
constexpr const char* kCrashCatalog = "VORNELIC_TAGS_CRASH_CATALOG";

// The child's part: only when the parent names the library.
TEST(TagsCrashChild, TagsUntilKilled) {
  const char* root = std::getenv(kCrashRoot);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  auto pool = testing::open_catalog_file(std::getenv(kCrashCatalog));
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  jobs::PassRequest request;
  request.kind = jobs::PassKind::tags;
  request.cancel = jobs::JobKind::tag_scan;
  auto pass = runner.begin(request);
  ASSERT_TRUE(pass);
  TagIndexConfig config = job_input(root, by_colour);
  config.at_stage = testing::stop_at_named_stage();
  ASSERT_TRUE(run_batches(config, *pool, *pass));
}

// Killed inside an asset's transaction or just after its commit: every asset
// is either pending with nothing stored or tagged with its labels once, and
// the next pass tags exactly the rest.
TEST(TagsCrashSafety, AKilledPassLosesAndDoublesNothing) {
  for (const char* stage : {"tags_written#2", "tags_stored#3"}) {
    SCOPED_TRACE(stage);
    PassWorld w;
    for (int i = 0; i < 6; ++i) w.add(i % 2 ? kRed : kGreen);
    const auto end = testing::run_crash_child({.test = "TagsCrashChild.TagsUntilKilled",
                                               .env = {{kCrashRoot, w.root.string()},
                                                       {kCrashCatalog, (w.dir / "catalog.db").string()}},
                                               .stage = stage});
    EXPECT_TRUE(end.killed) << "exit code " << end.exit_code;
    EXPECT_EQ(end.reached, stage);
    auto count = [&](const char* sql) { return testing::query_int(*w.pool, std::string(sql)); };
    const std::int64_t tagged = count("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged'");
    EXPECT_EQ(tagged, std::string(stage) == "tags_written#2" ? 1 : 3);
    // Red earns two labels, green one: the rows are those of the tagged assets, once each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags t JOIN assets a ON a.id = t.asset_id "
                    "WHERE a.tag_status <> 'tagged'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts_map m JOIN assets a ON a.id = m.asset_id "
                    "WHERE a.tag_status <> 'tagged' AND m.tag_text <> ''"), 0);
    auto resumed = w.run(w.config());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(static_cast<std::int64_t>(*resumed), 6 - tagged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged'"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags"), 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT asset_id, label_id FROM asset_tags GROUP BY 1, 2 HAVING COUNT(*) > 1)"), 0);
  }
}

}  // namespace
}  // namespace vornelic::tags
