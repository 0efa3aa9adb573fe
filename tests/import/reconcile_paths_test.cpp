// The queues of paths other devices named: added files that arrive later than
// their op, permanently deleted assets whose file goes later, names that are
// refused, a drain that stops early, and the whole-tree pass settling both.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/import/reconcile_paths.h"
#include "core/library/paths.h"
#include "core/oplog/store.h"
#include "core/query/asset_mutations.h"
#include "core/thumb_cache/render.h"
#include "tests/import/reconcile_support.h"
#include "tests/support/exif_writer.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/log_capture.h"

namespace vornelic::import::reconcile_paths {
namespace {

namespace fs = std::filesystem;
using reconcile::SyncScanEvent;
using testing_support::stats;
using vornelic::testing::exec_sql;

struct Named : testing_support::ReconcileLibrary {
  std::vector<SyncScanEvent::Kind> kinds;

  Result<ReconcileStats, library::LibraryError> try_drain(ReconcileRun run = {}) {
    kinds.clear();
    run.events = [this](const SyncScanEvent& e) { kinds.push_back(e.kind); };
    return vornelic::testing::run_awaitable(
        drain_added_paths(ReconcileContext{library, thumb_cache::decoder_registry()}, std::move(run)));
  }
  ReconcileStats drain(ReconcileRun run = {}) {
    auto got = try_drain(std::move(run));
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : ReconcileStats{};
  }
  void queue_added(const std::string& path, int at = 1) const {
    exec_sql(pool(), "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('" + path + "', " + std::to_string(at) +
                         ")");
  }
  // Another device deleted the asset recorded at `path` for good at `removed_ms`.
  void queue_removed(const std::string& path, std::int64_t removed_ms) const {
    exec_sql(pool(), "INSERT INTO sync_removed_paths (path, asset_hash, removed_ms) SELECT original_path, "
                     "original_hash, " + std::to_string(removed_ms) + " FROM assets WHERE original_path = '" + path +
                         "'");
  }
  std::int64_t added_queue() const { return count("SELECT COUNT(*) FROM sync_added_paths"); }
  bool removed_queued(const std::string& path) const {
    return count("SELECT COUNT(*) FROM sync_removed_paths WHERE path = '" + path + "'") != 0;
  }
  void trash(const std::string& path, std::int64_t at) const {
    ASSERT_TRUE(query::asset_mutations::soft_delete(*library, {*Uuid::parse(id_at(path))}, at));
  }
};

using K = SyncScanEvent::Kind;

TEST(NamedPaths, AddedPathsWaitForTheirFileAndAreLookedAtOnce) {
  Named lib;
  ASSERT_TRUE(lib.library);
  lib.put("kept.jpg", 1);
  lib.put("binned.jpg", 2);
  ASSERT_EQ(lib.pass().new_indexed, 2u);
  const std::string binned_id = lib.id_at("binned.jpg");
  const std::string binned_bytes = vornelic::testing::read_text(lib.root() / "binned.jpg");
  lib.trash("binned.jpg", 1'000);
  fs::remove(lib.root() / "binned.jpg");

  // Nothing has arrived yet: nothing happens, nothing is sent, the path waits.
  lib.queue_added("2024/new.jpg");
  EXPECT_EQ(lib.drain(), stats(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(lib.kinds.empty());
  EXPECT_EQ(lib.added_queue(), 1);

  lib.put("2024/new.jpg", 3);
  lib.queue_added("kept.jpg", 2);                        // already has a row
  vornelic::testing::write_text(lib.root() / "back/binned.jpg", binned_bytes);
  lib.queue_added("back/binned.jpg", 3);                 // the trashed content comes back
  lib.put("copy of kept.jpg", 1);
  lib.queue_added("copy of kept.jpg", 4);                // a copy of a present asset
  fs::create_directories(lib.root() / "a folder.jpg");
  lib.queue_added("a folder.jpg", 5);                    // cannot be hashed
  ReconcileStats want = stats(1, 0, 0, 0, 1, 1);
  want.failed = 1;
  EXPECT_EQ(lib.drain(), want);
  EXPECT_EQ(lib.kinds, (std::vector<K>{K::Scanning, K::Started, K::Progress, K::Progress, K::Progress, K::Progress,
                                       K::Progress, K::Finished}));
  EXPECT_EQ(lib.added_queue(), 0);
  EXPECT_EQ(lib.text("SELECT original_path || '|' || COALESCE(deleted_at, 'live') FROM assets WHERE id = '" +
                     binned_id + "'"),
            "back/binned.jpg|live");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'copy of kept.jpg'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
}

// A row an older version made gave a file without EXIF noon of its folder's
// first day; the importer gave it its own time. When the importer's op names
// the path, the row takes that time; a noon that EXIF says, or that the rule
// still gives, stays.
TEST(NamedPaths, ANamedPathsOlderNoonIsRedatedByTheFilesTime) {
  Named lib;
  ASSERT_TRUE(lib.library);
  const std::string folder = "2025/2025-05-01 - 2025-05-06 Misc/";
  const std::int64_t noon = 1'746'100'800'000;  // 2025-05-01 12:00 UTC
  lib.put(folder + "plain.jpg", 1);
  vornelic::testing::write_text(lib.root() / (folder + "exif.jpg"),
                                vornelic::testing::jpeg_with_exif(
                                    lib.jpeg, {.exif = {vornelic::testing::ExifEntry::ascii(0x9003, "2025:05:01 12:00:00")}}));
  lib.put(folder + "late.jpg", 3);
  lib.put(folder + "unnamed.jpg", 4);
  for (const char* name : {"plain.jpg", "exif.jpg", "unnamed.jpg"})
    testing_support::set_mtime(lib.root() / (folder + name), 1'746'284'400);  // 2025-05-03 15:00
  testing_support::set_mtime(lib.root() / (folder + "late.jpg"), 1'746'655'200);  // 05-07 22:00, past the slack
  ASSERT_EQ(lib.pass().new_indexed, 4u);
  exec_sql(lib.pool(), "UPDATE assets SET capture_time = " + std::to_string(noon));

  int at = 0;
  for (const char* name : {"plain.jpg", "exif.jpg", "late.jpg"}) lib.queue_added(folder + name, ++at);
  EXPECT_EQ(lib.drain(), stats(0, 0, 0, 0, 0, 3));
  auto captured = [&](const char* name) {
    return lib.text("SELECT capture_time FROM assets WHERE original_path = '" + folder + name + "'");
  };
  EXPECT_EQ(captured("plain.jpg"), "1746284400000");
  EXPECT_EQ(captured("exif.jpg"), std::to_string(noon));
  EXPECT_EQ(captured("late.jpg"), std::to_string(noon));
  EXPECT_EQ(captured("unnamed.jpg"), std::to_string(noon));  // no device named it
}

// A peer can name paths that never exist: each is looked for by a few passes,
// and one device keeps at most so many waiting, its newest; any other device's
// are left alone. A file that arrives before its path ages out is indexed.
TEST(NamedPaths, PathsThatNeverArriveAgeOutAndEachDeviceIsBounded) {
  vornelic::testing::LogCapture log;
  Named lib;
  ASSERT_TRUE(lib.library);
  const std::int64_t kBound = oplog::store::kAddedPathsPerDevice;
  exec_sql(lib.pool(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kBound + 2) +
                           ") INSERT INTO sync_added_paths (path, queued_ms, device) "
                           "SELECT printf('never/%06d.jpg', i), 1000 + i, 'hostile' FROM n");
  exec_sql(lib.pool(), "INSERT INTO sync_added_paths (path, queued_ms, device) VALUES "
                       "('honest/late.jpg', 1, 'honest'), ('honest/slow.jpg', 2, 'honest')");
  EXPECT_EQ(lib.drain(), stats(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_added_paths WHERE device = 'hostile'"), kBound);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_added_paths WHERE path IN ('never/000001.jpg', 'never/000002.jpg')"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_added_paths WHERE device = 'honest'"), 2);
  EXPECT_EQ(log.count("its oldest are left to the whole-tree pass"), 1) << log.text();

  for (std::int64_t pass = 2; pass < oplog::store::kAddedPathPasses; ++pass) EXPECT_EQ(lib.drain(), stats(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(lib.added_queue(), kBound + 2);
  lib.put("honest/late.jpg", 1);
  EXPECT_EQ(lib.drain(), stats(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'honest/late.jpg'"), 1);
  EXPECT_EQ(lib.added_queue(), 0);
  EXPECT_EQ(log.count("did not arrive and are no longer looked for"), 1) << log.text();
}

TEST(NamedPaths, RefusedNamesLeaveTheirQueuesWithAWarning) {
  vornelic::testing::LogCapture log;
  Named lib;
  ASSERT_TRUE(lib.library);
  lib.put(".vornelic/sneaky.jpg", 1);
  lib.queue_added(".vornelic/sneaky.jpg");
  lib.queue_added("a/.hidden.jpg");
  lib.queue_added("../outside.jpg");
  // "2023/here.jpg", a NUL, "x": cut at the NUL it would name a file that is there.
  lib.put("2023/here.jpg", 2);
  exec_sql(lib.pool(), "INSERT INTO sync_added_paths (path, queued_ms) VALUES "
                       "(CAST(x'323032332f686572652e6a70670078' AS TEXT), 1)");
  exec_sql(lib.pool(), "INSERT INTO sync_removed_paths VALUES ('.vornelic/library.json', x'00', 5)");

  EXPECT_EQ(lib.drain(), stats(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(lib.kinds.empty());
  EXPECT_EQ(lib.added_queue(), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_removed_paths"), 0);
  EXPECT_EQ(log.count("op log: refused paths another device named"), 1) << log.text();
  EXPECT_EQ(log.count("op log: refused a removed path another device named"), 1) << log.text();
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(fs::exists(lib.root() / ".vornelic/library.json"));
}

// A peer plants links out of the library, a FIFO and a link to /dev/zero and
// names them in its file_added ops, the outside file being a photo of its own.
// None is catalogued, no thumbnail reaches the share, the pass ends (a hang here
// is the fault) and the folder is followed afterwards as before.
TEST(NamedPaths, PlantedPathsAreRefusedAndTheFolderIsStillFollowed) {
  vornelic::testing::LogCapture log;
  Named lib;
  ASSERT_TRUE(lib.library);
  const std::string outside = lib.photo(99);
  const auto hostile =
      vornelic::testing::plant_hostile_paths(lib.root(), lib.dir / "outside", "2023/evil", ".jpg", outside);
  int at = 1;
  for (const auto& h : hostile) lib.queue_added(h.relative, at++);
  lib.put("2023/fine.jpg", 1);
  lib.queue_added("2023/fine.jpg", at++);

  ReconcileStats want = stats(1, 0, 0, 0, 0, 0);
  want.failed = hostile.size();
  EXPECT_EQ(lib.drain(), want);
  EXPECT_EQ(lib.added_queue(), 0);
  EXPECT_EQ(log.count("a path another device named was not read"), static_cast<int>(hostile.size())) << log.text();
  const auto outside_hash = hash::ContentHash::of_bytes(outside);
  auto no_trace_of_outside = [&] {
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path LIKE '2023/evil%' OR hex(original_hash) = '" +
                        outside_hash.to_hex() + "' COLLATE NOCASE"),
              0);
    EXPECT_FALSE(fs::exists(library::thumbnail_path(lib.root(), outside_hash, thumb_cache::kThumbEdge)));
  };
  no_trace_of_outside();

  lib.put("2023/later.jpg", 2);
  lib.queue_added("2023/later.jpg", at++);
  EXPECT_EQ(lib.drain().new_indexed, 1u);
  EXPECT_EQ(lib.pass().new_indexed, 0u);  // the whole-tree walk takes none of them either
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
  no_trace_of_outside();
}

TEST(NamedPaths, RemovedPathsSettleOnceTheirFileIsGone) {
  Named lib;
  ASSERT_TRUE(lib.library);
  const char* names[] = {"purged.jpg", "live.jpg", "already missing.jpg", "imported again.jpg",
                         "other content.jpg", "trashed later.jpg", "still here.jpg"};
  for (int i = 0; i < 7; ++i) lib.put(names[i], i);
  ASSERT_EQ(lib.pass().new_indexed, 7u);
  const std::int64_t removed = import::now_ms() + 1'000;  // after every import above

  lib.trash("purged.jpg", removed - 1);
  lib.trash("trashed later.jpg", removed + 1);
  fs::remove(lib.root() / "already missing.jpg");
  ASSERT_EQ(lib.pass().marked_missing, 1u);
  for (const char* name : names) lib.queue_removed(name, removed);
  // The row here came after the deletion.
  exec_sql(lib.pool(), "UPDATE sync_removed_paths SET removed_ms = 1 WHERE path = 'imported again.jpg'");
  // The deleted content is not what lies in the trash here now.
  exec_sql(lib.pool(), "UPDATE sync_removed_paths SET asset_hash = x'01' WHERE path = 'other content.jpg'");
  lib.trash("other content.jpg", removed - 1);
  for (int i = 0; i < 6; ++i) fs::remove(lib.root() / names[i]);
  const std::uint64_t remote_before = lib.library->sync.remote_changes.load();

  ReconcileStats want = stats(0, 0, 1, 0, 0, 0);
  want.removed_rows = 1;
  EXPECT_EQ(lib.drain(), want);
  EXPECT_EQ(lib.kinds, (std::vector<K>{K::Scanning, K::Started, K::Finished}));
  EXPECT_EQ(lib.library->sync.remote_changes.load(), remote_before + 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'purged.jpg'"), 0);
  EXPECT_NE(lib.text("SELECT missing_since FROM assets WHERE original_path = 'live.jpg'"), "NULL");
  EXPECT_EQ(lib.text("SELECT deleted_at IS NULL FROM assets WHERE original_path = 'imported again.jpg'"), "1");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path IN ('other content.jpg', "
                      "'trashed later.jpg', 'imported again.jpg')"),
            3);
  // Only the one whose file still shows waits.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_removed_paths"), 1);
  EXPECT_TRUE(lib.removed_queued("still here.jpg"));

  fs::remove(lib.root() / "still here.jpg");
  EXPECT_EQ(lib.drain().marked_missing, 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_removed_paths"), 0);
}

TEST(NamedPaths, ADrainStoppedBeforeItsFirstPathLeavesBothQueues) {
  Named lib;
  ASSERT_TRUE(lib.library);
  lib.put("gone.jpg", 1);
  ASSERT_EQ(lib.pass().new_indexed, 1u);
  lib.queue_removed("gone.jpg", import::now_ms() + 1'000);
  fs::remove(lib.root() / "gone.jpg");
  lib.put("arrived.jpg", 2);
  lib.queue_added("arrived.jpg");

  ReconcileRun run;
  run.cancel = compute::make_cancel_flag();
  run.cancel->store(true);
  ReconcileStats cancelled = stats(0, 0, 0, 0, 0, 0);
  cancelled.cancelled = true;
  EXPECT_EQ(lib.drain(run), cancelled);
  EXPECT_EQ(lib.kinds.back(), K::Finished);
  EXPECT_EQ(lib.added_queue(), 1);
  EXPECT_TRUE(lib.removed_queued("gone.jpg"));
  EXPECT_EQ(lib.missing(), 0);
}

TEST(NamedPaths, AnUnansweringShareChangesNothing) {
  Named lib;
  ASSERT_TRUE(lib.library);
  lib.put("arrived.jpg", 1);
  lib.queue_added("arrived.jpg");
  fs::rename(lib.root() / ".vornelic", lib.dir / "hidden-away");
  auto got = lib.try_drain();
  fs::rename(lib.dir / "hidden-away", lib.root() / ".vornelic");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), library::LibraryError::Kind::ShareUnreachable);
  EXPECT_EQ(lib.added_queue(), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST(NamedPaths, TheWholeTreePassSettlesBothQueues) {
  Named lib;
  ASSERT_TRUE(lib.library);
  lib.put("purged.jpg", 1);
  lib.put("still here.jpg", 2);
  ASSERT_EQ(lib.pass().new_indexed, 2u);
  const std::int64_t removed = import::now_ms() + 1'000;
  lib.trash("purged.jpg", removed - 1);
  lib.queue_removed("purged.jpg", removed);
  lib.queue_removed("still here.jpg", removed);
  fs::remove(lib.root() / "purged.jpg");
  lib.queue_added("never came.jpg");

  ReconcileStats want = stats(0, 0, 0, 0, 0, 1);
  want.removed_rows = 1;
  EXPECT_EQ(lib.pass(), want);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'purged.jpg'"), 0);
  // The pass looked at the whole folder: every row it read is done.
  EXPECT_EQ(lib.added_queue(), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_removed_paths"), 0);
  EXPECT_EQ(lib.text("SELECT missing_since IS NULL FROM assets WHERE original_path = 'still here.jpg'"), "1");
}

}  // namespace
}  // namespace vornelic::import::reconcile_paths
