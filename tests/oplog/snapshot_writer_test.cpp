/*
 * Runs write_snapshot against catalogs that share one library folder, checking when it declines
 * and what the file holds when it does not. Device b supplies segments, device a reads them and
 * writes the snapshot, and the outcome's kind says whether a file was made. The content test opens
 * the published database directly and checks its rows against what was put into the catalog.
 */
#include "core/oplog/snapshot_writer.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/convergence.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using snapshot_writer::SnapshotOutcome;
using testing::SyncDevice;
using Kind = SnapshotOutcome::Kind;

// Members are built in this order and destroyed in reverse: the directory comes first and HOME
// points into it before the devices exist, and the devices go before either is undone.
struct Pair {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  fs::path root = dir / "lib";
  SyncDevice a{dir / "a", root, "a"};
  SyncDevice b{dir / "b", root, "b"};

  // `a` has read one segment of `b`: it has a peer.
  void give_a_peer() {
    // The flush puts b's change on the share as a segment; a's pull reads it, which gives a a
    // cursor for b.
    b.set_setting("peer", 1);
    b.flush();
    ASSERT_TRUE(reader::pull(*a.library));
  }
  Result<SnapshotOutcome, library::LibraryError> write() { return snapshot_writer::write_snapshot(*a.library); }
  fs::path build_file() const {
    return a.library->pool->options().connection.path.parent_path() / snapshot_writer::kBuildFileName;
  }
};

// Opens the file read-only and returns one string for each row, with columns joined by | and NULL
// shown as ∅. Values are not escaped, so a column that may contain | belongs last in the query.
std::vector<std::string> file_rows(const fs::path& path, const std::string& sql) {
  library::db::ConnectionOptions o;
  o.path = path;
  o.read_only = true;
  auto conn = library::db::Connection::open(o);
  EXPECT_TRUE(conn);
  std::vector<std::string> out;
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << sql;
  while (st && *st->step()) {
    std::string row;
    for (int i = 0; i < st->column_count(); ++i) row += (i ? "|" : "") + (st->is_null(i) ? "∅" : st->column_text(i));
    out.push_back(row);
  }
  return out;
}

TEST(SnapshotWriter, NothingWithoutAPeerNotEvenAFlush) {
  Pair p;
  p.a.set_setting("mine", 1);
  auto r = p.write();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, Kind::NotNeeded);
  // The setting must still wait in the outbox: a declined snapshot sends nothing to the share.
  EXPECT_EQ(testing::query_int(*p.a.library->pool, "SELECT COUNT(*) FROM sync_outbox"), 1);
  EXPECT_FALSE(fs::exists(library::snapshots_dir(p.root)));
}

TEST(SnapshotWriter, OneADayAndNoneWhenTheNewestAlreadyMatches) {
  Pair p;
  p.give_a_peer();
  const std::uint64_t now = p.a.device.clock->now;
  const Uuid own = p.a.library->op_device;
  struct Case {
    const char* what;
    Hlc own_key;
    Kind want;
  } cases[] = {
      {"a day less a millisecond", Hlc{now - 86'399'999, 0, own}, Kind::Recent},
      {"a key in the future", Hlc{now + 5, 0, own}, Kind::Recent},
  };
  for (const auto& c : cases) {
    testing::TempDir other;
    // The content "x" is no database, so the answer has to come from the key. An age of 86,399,999
    // ms still counts as recent, while 86,400,000 further down does not.
    ASSERT_TRUE(snapshot_share::publish_snapshot(p.root, c.own_key, "x", {20, {}}));
    auto r = p.write();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, c.want) << c.what;
    fs::remove_all(library::snapshots_dir(p.root));
  }
  // A whole day: it goes on, and writes.
  ASSERT_TRUE(snapshot_share::publish_snapshot(p.root, Hlc{now - 86'400'000, 0, own}, "x", {20, {}}));
  auto written = p.write();
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->kind, Kind::Written);
  EXPECT_EQ(written->key->device, own);

  // Another device whose newest snapshot has the same version and cursors: not needed.
  SyncDevice c{p.dir / "c", p.root, "c"};
  // Reading the same segments gives c the cursors that a's new snapshot records, so a snapshot by
  // c would only repeat it.
  ASSERT_TRUE(reader::pull(*c.library));
  auto same = snapshot_writer::write_snapshot(*c.library);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->kind, Kind::NotNeeded);
  // One more segment of b: c's cursors differ now.
  p.b.set_setting("later", 2);
  p.b.flush();
  // The test does not pull here, so c can learn of b's new segment only inside write_snapshot.
  auto differs = snapshot_writer::write_snapshot(*c.library);
  ASSERT_TRUE(differs) << differs.error().display();
  EXPECT_EQ(differs->kind, Kind::Written);
}

TEST(SnapshotWriter, CarriesSixTablesWithAssetAndFaceStateAsWaitingOps) {
  Pair p;
  library::db::Pool& pool = *p.a.library->pool;
  const auto x = hash::ContentHash::of_bytes("x");
  const std::string ex = "asset:" + x.to_hex();
  const std::string asset_id = Uuid::new_v4().to_string();
  testing::insert_asset(pool, {.id = asset_id, .original_path = "x.jpg", .hash = x, .filename = "x.jpg", .favorite = 1});
  // Both people get rows, but only kept_person gets a clock further down, and only that row is
  // copied.
  const Uuid face = Uuid::new_v4(), kept_person = Uuid::new_v4(), lone_person = Uuid::new_v4();
  testing::exec_sql(pool, "INSERT INTO faces (id, asset_id) VALUES (?1, ?2)", {face.to_string(), asset_id});
  testing::exec_sql(pool, "INSERT INTO people (id, name) VALUES (?1, 'kept'), (?2, 'lone')",
                    {kept_person.to_string(), lone_person.to_string()});
  // Neither hash has an asset row. The waiting one also gets a pending op, so its favorite clock
  // travels; the gone one has none, so its favorite clock is dropped.
  const std::string gone = "asset:" + hash::ContentHash::of_bytes("gone").to_hex();
  const std::string waiting = "asset:" + hash::ContentHash::of_bytes("waiting").to_hex();
  const Uuid dev = Uuid::new_v4();
  auto key = [&](std::uint64_t wall) { return Hlc{wall, 0, dev}.sort_key(); };
  testing::exec_sql(pool,
                    "INSERT INTO sync_field_clock (entity, field, hlc, precedence) VALUES\n"
                    "(?1, 'favorite', ?2, 0), (?1, 'rating', ?3, 0), (?1, 'edit_stack', ?4, 0),\n"
                    "(?1, 'deleted_at', 'not a clock', 0), (?5, 'face_person', ?6, 0),\n"
                    "(?7, 'favorite', ?8, 0), (?9, 'favorite', ?8, 0), (?10, 'person_name', ?8, 0),\n"
                    "(?1, 'file_added', ?8, 0), (?7, 'file_removed', ?8, 0)",
                    {ex, key(1), key(2), key(3), "face:" + face.to_string(), key(4), gone, key(5), waiting,
                     "person:" + kept_person.to_string()});
  testing::exec_sql(pool, "INSERT INTO sync_pending (entity, field, op_json) VALUES (?1, 'favorite', 'queued')",
                    {waiting});
  p.give_a_peer();
  testing::exec_sql(pool, "CREATE TABLE leftover_probe (x)");  // any other table stays behind
  fs::create_directories(p.build_file().parent_path());
  // Stale files under the build name, companions included. SQLite could take an old -journal or
  // -wal as belonging to a new database of the same name, so all four have to be cleared before
  // building.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    testing::write_text(p.build_file().string() + suffix, "left by a killed run");

  auto r = p.write();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->kind, Kind::Written);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(p.build_file().string() + suffix)) << suffix;
  const fs::path db = library::snapshots_dir(p.root) / snapshot_share::database_name(*r->key);
  // The list is exact: assets and faces are absent because their state travels as ops in
  // sync_pending.
  EXPECT_EQ(file_rows(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"album_members", "albums", "library_settings", "people", "sync_field_clock",
                                      "sync_pending"}));
  EXPECT_TRUE(file_rows(db, "SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view')").empty());
  EXPECT_EQ(file_rows(db, "SELECT id FROM people"), (std::vector<std::string>{kept_person.to_string()}));

  const std::vector<std::string> pending = file_rows(db, "SELECT entity, field, op_json FROM sync_pending ORDER BY 1, 2");
  // Finds a row by its entity and field and parses the rest as an op. The offset counts both texts
  // and two separators: "face:" with a 36-character id is 41, "face_person" is 11, so the JSON
  // starts at 54. Only a matching row is parsed, so the 'queued' text never reaches Op::from_json.
  auto op_of = [&](const std::string& entity, const std::string& field) -> std::optional<Op> {
    for (const auto& row : pending)
      if (row.starts_with(entity + "|" + field + "|")) {
        auto op = Op::from_json(row.substr(entity.size() + field.size() + 2));
        EXPECT_TRUE(op) << row;
        if (op) return *op;
      }
    return std::nullopt;
  };
  ASSERT_TRUE(op_of(ex, "favorite"));
  // The value comes from the asset row, where favorite is 1, and the time from its clock row, wall
  // 1.
  EXPECT_EQ(op_of(ex, "favorite")->value, OpValue::favorite(true));
  EXPECT_EQ(op_of(ex, "favorite")->hlc, (Hlc{1, 0, dev}));
  // A NULL column with a clock still gives an op, one that says there is no value. Without it a
  // receiver could not tell a cleared rating from one never decided.
  EXPECT_EQ(op_of(ex, "rating")->value, OpValue::rating(std::nullopt));
  EXPECT_EQ(op_of(ex, "edit_stack")->value, OpValue::edit_stack(std::nullopt));
  EXPECT_EQ(op_of("face:" + face.to_string(), "face_person")->value, OpValue::face_person({}));
  EXPECT_FALSE(op_of(ex, "deleted_at"));
  std::vector<std::string> clocks = file_rows(db, "SELECT entity, field FROM sync_field_clock ORDER BY 1, 2");
  auto has_clock = [&](const std::string& e, const std::string& f) {
    return std::find(clocks.begin(), clocks.end(), e + "|" + f) != clocks.end();
  };
  EXPECT_TRUE(has_clock(ex, "favorite"));
  EXPECT_FALSE(has_clock(ex, "deleted_at"));  // no sort key: no op, no clock
  EXPECT_FALSE(has_clock(gone, "favorite"));  // no asset here and nothing waiting
  EXPECT_TRUE(has_clock(waiting, "favorite"));
  // The clocks of named paths restate no row and travel as they are.
  EXPECT_TRUE(has_clock(ex, "file_added"));
  EXPECT_TRUE(has_clock(gone, "file_removed"));
  EXPECT_TRUE(has_clock("person:" + kept_person.to_string(), "person_name"));

  // The vector is the copy's: this catalog's version and cursors.
  auto vector = snapshot_share::read_vector(p.root, *r->key);
  ASSERT_TRUE(vector && *vector);
  auto conn = *pool.acquire();
  EXPECT_EQ((*vector)->catalog_version, *store::catalog_version(*conn));
  EXPECT_EQ((*vector)->devices, *store::all_cursors(*conn));
  // Makes sure the equality above did not merely hold between two empty maps.
  EXPECT_TRUE((*vector)->devices.contains(p.b.library->op_device));
}

}  // namespace
}  // namespace vornelic::oplog
