// Other devices' results reach a device through the pull: the artifacts_written
// op of an export announces them, and a start from a snapshot (which stands in
// for the segments that carried the announcements) counts as one.
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "core/derived/export.h"
#include "core/derived/tag_rows.h"
#include "core/import/folder_sync.h"
#include "core/library/library.h"
#include "core/oplog/reader.h"
#include "core/oplog/snapshot_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

namespace fs = std::filesystem;

struct Shared {
  testing::TempDir dir;
  fs::path root = dir / "lib";
  hash::ContentHash hash{.bytes = {9, 9, 9}};

  // A device with the one asset, under an id of its own.
  Uuid add_asset(library::Library& lib) {
    const Uuid id = Uuid::new_v4();
    testing::insert_asset(*lib.pool, {.id = id.to_string(), .original_path = "a.jpg", .hash = hash, .filename = "a.jpg"});
    return id;
  }
  // The device tags it and shares the result: file, op, segment.
  void tag_and_share(testing::SyncDevice& device) {
    const Uuid id = add_asset(*device.library);
    auto conn = *device.library->pool->acquire();
    ASSERT_TRUE(rows::write_tag_rows(*conn, id, {{"dog", 0.5}}, "dog"));
    testing::exec_sql(*device.library->pool, "UPDATE assets SET tag_status = 'tagged'");
    ASSERT_EQ(exports::export_pending(*device.library, DerivedKind::tags).value().written, 1u);
    device.flush();
  }
  static std::int64_t tagged(library::Library& lib) {
    return testing::query_int(*lib.pool, "SELECT COUNT(*) FROM asset_tags WHERE label_id = 'dog'");
  }
};

TEST(PullIngest, AnAnnouncedArtifactArrivesWithThePullThatReadsItsOp) {
  Shared shared;
  testing::SyncDevice b(shared.dir / "b", shared.root, "b");
  shared.add_asset(*b.library);
  ASSERT_TRUE(oplog::reader::pull(*b.library));  // b has read the share once: no snapshot start later

  testing::SyncDevice a(shared.dir / "a", shared.root, "a");
  shared.tag_and_share(a);
  auto pulled = oplog::reader::pull(*b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(pulled->artifact_ops, 1u);
  EXPECT_FALSE(pulled->started_from_snapshot);
  EXPECT_EQ(Shared::tagged(*b.library), 1);
}

TEST(PullIngest, ADeviceThatStartsFromASnapshotTakesInWhatItsSegmentsAnnounced) {
  Shared shared;
  testing::SyncDevice a(shared.dir / "a", shared.root, "a");
  shared.tag_and_share(a);
  auto written = oplog::snapshot_writer::write_snapshot(*a.library);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->kind, oplog::snapshot_writer::SnapshotOutcome::Kind::Written);

  testing::SyncDevice d(shared.dir / "d", shared.root, "d");
  shared.add_asset(*d.library);
  auto pulled = oplog::reader::pull(*d.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_TRUE(pulled->started_from_snapshot);
  EXPECT_EQ(pulled->artifact_ops, 0u);  // the announcing segment is the snapshot's
  EXPECT_EQ(Shared::tagged(*d.library), 1);
}

TEST(PullIngest, TheSyncCommandsAndTheAfterOpenPassesIngestWithNothingNewToRead) {
  testing::QuietRunner quiet;
  const std::pair<std::string_view, std::function<void(library::Library&)>> callers[] = {
      {"pull_ops", [](library::Library& lib) { import::folder_sync::pull_ops(lib); }},
      {"after_open_passes", quiet.after_open()},
  };
  for (const auto& [name, call] : callers) {
    Shared shared;
    testing::SyncDevice a(shared.dir / "a", shared.root, "a");
    testing::SyncDevice b(shared.dir / "b", shared.root, "b");
    shared.add_asset(*b.library);
    shared.tag_and_share(a);
    ASSERT_TRUE(oplog::reader::pull(*b.library));
    // The pull took it in; undo that on b, as if b had missed it.
    testing::exec_sql(*b.library->pool, "DELETE FROM asset_tags");
    testing::exec_sql(*b.library->pool, "DELETE FROM derived_exports");
    testing::exec_sql(*b.library->pool, "UPDATE assets SET tag_status = 'pending'");

    call(*b.library);  // no new segment: the ingest runs all the same
    EXPECT_EQ(Shared::tagged(*b.library), 1) << name;
  }
}

}  // namespace
}  // namespace vornelic::derived
