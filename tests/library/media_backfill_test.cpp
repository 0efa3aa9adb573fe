/*
 * Runs the media-type pass on real libraries in temporary folders and checks its labels, its
 * batches and its use of the library's lease. World sets up a device, a host and a library; the
 * tests then put asset rows straight into the catalog, call run_media_type_pass and read the
 * result back with SQL. The work list is the set of rows whose media_type_scan_status is
 * 'pending', so rows that were not reached are still found by a later pass. The pass works only
 * while it holds the lease: it gives the lease back at the end, stops when it is lost and does
 * nothing when another device has it.
 */
#include "core/media_types/backfill.h"

#include <gtest/gtest.h>

#include "core/library/library_boot.h"
#include "core/library/ml_job.h"
#include "core/library/open.h"
#include "core/library/paths.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/temp_dir.h"

namespace vornelic::media_types {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: device needs dir, and host is given the address of
// device.context, so they must be built in this sequence. Destruction runs the other way, which
// lets go of the library before its folder is removed. Because of that address, a World should
// stay where it was built.
struct World {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host{&device.context};
  std::shared_ptr<library::Library> lib;
  testing::QuietRunner runner;
  int next = 0;
  World() {
    // A constructor cannot use gtest's ASSERT macros, so a failed creation is recorded here and
    // the test carries on. On success the new library is found in host.current.
    auto made = library::library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(made) << made.error();
    lib = host.current;
  }
  // Overwrites any id and hash the caller set. The counter makes the hashed text differ from row
  // to row, as the catalog refuses two assets with the same content hash.
  std::string add(testing::AssetRow row) {
    row.id = Uuid::new_v4().to_string();
    row.hash = hash::ContentHash::of_bytes("asset " + std::to_string(next++));
    testing::insert_asset(*lib->pool, row);
    return row.id;
  }
  // Returns the labels sorted and joined by commas, such as "panorama,selfie". GROUP_CONCAT over
  // no rows gives NULL, which COALESCE turns into an empty string, and an aggregate without GROUP
  // BY yields one row even then, so step() must succeed.
  std::string labels(const std::string& id) {
    auto conn = lib->pool->acquire();
    auto st = (*conn)->prepare(
        "SELECT COALESCE(GROUP_CONCAT(media_type, ','), '') FROM "
        "(SELECT media_type FROM asset_media_types WHERE asset_id = ?1 ORDER BY media_type)");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  }
  std::int64_t pending() {
    return testing::query_int(*lib->pool, "SELECT COUNT(*) FROM assets WHERE media_type_scan_status = 'pending'");
  }
};

TEST(MediaBackfill, ClassifiesPendingRowsAndFillsOnlyMissingValues) {
  World w;
  // Both files are real videos, so the pass can read their size, length and frame rate. The photos
  // below have no file on disk; their labels must come from the row and its EXIF alone.
  testing::make_video(w.lib->root / "v/fast.mov", {.rate = "120"});
  testing::make_video(w.lib->root / "v/known.mp4", {.rate = "30"});
  const auto fast = w.add({.kind = "video", .original_path = "v/fast.mov", .filename = "fast.mov"});
  // Width and duration are given but height is not, so one row shows both that known values are
  // kept and that a gap is filled. The label comes from filename, which here differs from the name
  // in original_path.
  const auto known = w.add({.kind = "video", .original_path = "v/known.mp4", .filename = "screen recording.mp4",
                            .width = 10, .duration_ms = 7});
  // At 4000 by 1000 this is a panorama by shape, and the lens model inserted below adds the selfie
  // label, so one asset can carry two labels.
  const auto wide = w.add({.original_path = "p/wide.jpg", .filename = "wide.jpg", .width = 4000, .height = 1000});
  const auto shot = w.add({.original_path = "p/s.png", .filename = "Screenshot 1.png", .mime_type = "image/png"});
  testing::exec_sql(*w.lib->pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)",
                    {wide, R"({"Primary.LensModel":"\"Front Camera\""})"});
  // Already classified rows are left alone.
  const auto done = w.add({.original_path = "p/d.jpg", .filename = "d.jpg", .width = 9000, .height = 1000,
                           .media_type_scan_status = "scanned"});
  ASSERT_EQ(w.pending(), 4);

  auto classified = run_media_type_pass(w.runner.runner, *w.lib);
  ASSERT_TRUE(classified) << classified.error();
  EXPECT_EQ(*classified, 4u);
  EXPECT_EQ(w.pending(), 0);
  EXPECT_EQ(w.labels(fast), "slo_mo");
  EXPECT_EQ(w.labels(known), "screen_recording");
  EXPECT_EQ(w.labels(wide), "panorama,selfie");
  EXPECT_EQ(w.labels(shot), "screenshot");
  EXPECT_EQ(w.labels(done), "");
  // Packs both sizes into one number: a 64 by 48 video gives 64 * 1000 + 48 = 64048.
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT width * 1000 + height FROM assets WHERE id = ?1", {fast}),
            64'048);
  // The stored width of 10 wins over the file's 64 and just the height is filled in: 10 * 1000 +
  // 48 = 10048.
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT width * 1000 + height FROM assets WHERE id = ?1", {known}),
            10'048);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT duration_ms FROM assets WHERE id = ?1", {known}), 7);
  EXPECT_NEAR(testing::query_int(*w.lib->pool, "SELECT duration_ms FROM assets WHERE id = ?1", {fast}), 500, 50);
  // The lease was given back.
  EXPECT_FALSE(fs::exists(library::ml_job::lease_path(w.lib->root)));
}

// The open no longer waits for the backlog: the library is installed first,
// and the after-open passes classify it in batches.
TEST(MediaBackfill, TheAfterOpenPassesClassifyTheBacklogInBatches) {
  World w;
  std::vector<testing::AssetRow> rows;
  // At 30 by 10 each row is wide enough to be a panorama. The number 1203 gives two full batches
  // of 500 and a last one of 203.
  for (int i = 0; i < 1203; ++i)
    rows.push_back({.id = Uuid::new_v4().to_string(), .original_path = "p/x.jpg",
                    .hash = hash::ContentHash::of_bytes(std::to_string(i)), .filename = "x.jpg", .width = 30,
                    .height = 10});
  testing::insert_assets(*w.lib->pool, rows);
  const auto root = w.lib->root;
  // The host and World share ownership of the library, so both must let go before the same root is
  // opened again.
  w.host.current.reset();
  w.lib.reset();
  auto reopened = library::open::open_library(root, w.device.context);
  ASSERT_TRUE(reopened);
  auto& lib = **reopened;
  EXPECT_EQ(testing::query_int(*lib.pool, "SELECT COUNT(*) FROM assets WHERE media_type_scan_status = 'pending'"),
            1203);
  std::vector<std::string> events;
  auto classified = run_media_type_pass(w.runner.runner, lib, [&](const nlohmann::ordered_json& e) {
    events.push_back(e.dump());
  });
  ASSERT_TRUE(classified) << classified.error();
  EXPECT_EQ(*classified, 1203u);
  // The count in each event is a running total, not the size of the batch, and the short last
  // batch is reported as well.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"progress","classified":500})",
                                              R"({"type":"progress","classified":1000})",
                                              R"({"type":"progress","classified":1203})"}));
  EXPECT_EQ(testing::query_int(*lib.pool, "SELECT COUNT(*) FROM asset_media_types WHERE media_type = 'panorama'"),
            1203);
  EXPECT_FALSE(fs::exists(library::ml_job::lease_path(root)));
}

// Losing the lease (or the library being let go) raises the pass's flag: it
// stops before its next batch, and what is left stays pending.
TEST(MediaBackfill, ALostLeaseStopsThePassBetweenBatches) {
  World w;
  std::vector<testing::AssetRow> rows;
  // 1100 rows would take three batches: 500, 500 and 100.
  for (int i = 0; i < 1100; ++i)
    rows.push_back({.id = Uuid::new_v4().to_string(), .original_path = "p/x.jpg",
                    .hash = hash::ContentHash::of_bytes(std::to_string(i)), .filename = "x.jpg", .width = 30,
                    .height = 10});
  testing::insert_assets(*w.lib->pool, rows);
  // The callback runs after a batch is stored and before the next one starts. Giving the lease
  // back at the first event therefore leaves 500 rows done and 1100 - 500 = 600 pending. The stop
  // counts as success with a partial count, not as an error.
  auto classified = run_media_type_pass(w.runner.runner, *w.lib, [&](const nlohmann::ordered_json&) {
    library::ml_job::give_back_lease(*w.lib->ml_lease);
  });
  ASSERT_TRUE(classified) << classified.error();
  EXPECT_EQ(*classified, 500u);
  EXPECT_EQ(w.pending(), 600);
}

TEST(MediaBackfill, AnotherDeviceHoldsTheLease) {
  World w;
  w.add({.original_path = "p/x.jpg", .filename = "x.jpg", .width = 30, .height = 10});
  const std::uint64_t now = w.device.clock->now;
  // Both times are the test clock's present value, so the other device's lease is still well
  // within kLeaseTtlMs.
  library::ml_job::LeaseRecord other{Uuid::new_v4(), Uuid::new_v4(), "laptop", now, now, library::ml_job::kLeaseTtlMs};
  testing::write_text(library::ml_job::lease_path(w.lib->root), other.to_json());
  // Must exist before the pass runs, or the line naming the other holder is missed.
  testing::LogCapture log;
  auto classified = run_media_type_pass(w.runner.runner, *w.lib);
  ASSERT_TRUE(classified);
  EXPECT_EQ(*classified, 0u);
  EXPECT_EQ(log.count("media types: another device is on it"), 1);
  EXPECT_EQ(log.count("laptop"), 1);
  EXPECT_EQ(w.pending(), 1);
  // The file belongs to the other device, so the pass must not remove it on its way out.
  EXPECT_TRUE(fs::exists(library::ml_job::lease_path(w.lib->root)));
}

TEST(MediaBackfill, PendingIdsMustBeUuids) {
  World w;
  // Written with plain SQL because World::add replaces the id with a valid one. The scan status is
  // not named, so the row gets the column's default and counts as pending. One bad id fails the
  // whole call; it is not skipped.
  testing::exec_sql(*w.lib->pool,
                    "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
                    "VALUES ('not-a-uuid', 'photo', 'a', x'00', 'a', 1)");
  auto ids = pending_ids(*w.lib);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), library::LibraryError::Kind::Database);
}

}  // namespace
}  // namespace vornelic::media_types
