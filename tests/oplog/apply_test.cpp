/*
 * Applies hand-written ops to a fresh catalog and reads the resulting tables with SQL, checking
 * which op wins, which waits and what the winner leaves behind. Most ops go through apply_all,
 * which runs a list in the given order in one transaction and returns the counts for that list
 * alone, so a second call on the same catalog meets the clocks the first one left. Ops whose asset
 * or face has no row yet are parked in sync_pending; the row has to be inserted before
 * drain_pending can apply them. The last test needs no catalog: it turns a stored clock row back
 * into an op value.
 */
#include "core/oplog/apply.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

using testing::rows;
using testing::TestCatalog;
using Rows = std::vector<std::string>;

// The order of these two matters: at equal wall times the device decides, and kDevB is the
// greater.
const Uuid kDevA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000000");
const Uuid kDevB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000000");

// The middle part of the clock is fixed at 0, so two ops of a test differ in time only by wall and
// device.
Op op(std::uint64_t wall, const Uuid& dev, EntityKey e, OpValue v) { return Op{Hlc{wall, 0, dev}, std::move(e), std::move(v)}; }

// A failing op is reported but does not stop the list. The commit comes before the return, so the
// queries a test makes afterwards through other connections see the rows.
ApplyStats apply_all(TestCatalog& cat, const std::vector<Op>& ops) {
  ApplyStats stats;
  auto conn = *cat.pool->acquire();
  auto tx = library::db::Transaction::immediate(*conn);
  EXPECT_TRUE(tx);
  for (const auto& o : ops) {
    auto r = apply::apply_op(*conn, o, stats);
    EXPECT_TRUE(r) << r.error().display();
  }
  EXPECT_TRUE(tx->commit());
  return stats;
}

TEST(Gate, LaterClockWinsInEveryOrderAndRepeatsAreStale) {
  const auto h = testing::hash_of("a");
  Op first = op(100, kDevA, EntityKey::asset(h), OpValue::rating(2u));
  Op second = op(100, kDevB, EntityKey::asset(h), OpValue::rating(5u));  // same wall, greater device
  // A new catalog for each order, otherwise the clocks of the first round would make the second
  // round stale.
  for (bool reversed : {false, true}) {
    TestCatalog cat;
    testing::insert_asset(*cat.pool, h);
    auto stats = apply_all(cat, reversed ? std::vector<Op>{second, first} : std::vector<Op>{first, second});
    EXPECT_EQ(rows(*cat.pool, "SELECT rating FROM assets"), (Rows{"5"}));
    // Only the sum is the same in both orders: first then second applies both (2 + 0), while
    // second then first applies one and refuses the other (1 + 1).
    EXPECT_EQ(stats.applied + stats.stale, 2u);
    auto again = apply_all(cat, {first, second});
    // The winning op is refused as well when it comes again: an equal clock is not a later one.
    EXPECT_EQ(again.stale, 2u);
    EXPECT_EQ(again.applied, 0u);
  }
}

TEST(Gate, UserFaceAssignmentsBeatAutomaticOnes) {
  TestCatalog cat;
  Uuid asset = testing::insert_asset(*cat.pool, testing::hash_of("a"));
  Uuid face = Uuid::new_v4(), p1 = Uuid::new_v4(), p2 = Uuid::new_v4();
  testing::insert_face(*cat.pool, face, asset);
  auto key = EntityKey::face(face);
  // The source outranks the clock: the automatic assignment at 20 is later, yet it is stale
  // against the user's at 10.
  auto s = apply_all(cat, {op(10, kDevA, key, OpValue::face_person({p1, AssignmentSource::user})),
                           op(20, kDevA, key, OpValue::face_person({p2, AssignmentSource::automatic}))});
  EXPECT_EQ(s.stale, 1u);
  EXPECT_EQ(rows(*cat.pool, "SELECT person_id, assigned_person_id, assigned_by_user FROM faces"),
            (Rows{p1.to_string() + "|" + p1.to_string() + "|1"}));

  TestCatalog other;
  Uuid asset2 = testing::insert_asset(*other.pool, testing::hash_of("a"));
  testing::insert_face(*other.pool, face, asset2);
  // The same rule in the other order: the user's op at 10 applies over the automatic one at 20.
  // Choosing no person is a choice too, so the person is taken away and assigned_by_user is still
  // set to 1.
  s = apply_all(other, {op(20, kDevA, key, OpValue::face_person({p2, AssignmentSource::automatic})),
                        op(10, kDevA, key, OpValue::face_person({std::nullopt, AssignmentSource::user}))});
  EXPECT_EQ(s.applied, 2u);
  EXPECT_EQ(rows(*other.pool, "SELECT person_id, assigned_person_id, assigned_by_user FROM faces"),
            (Rows{"\xe2\x88\x85|\xe2\x88\x85|1"}));
}

TEST(Gate, AlbumDeletionClearsOlderMembersEvenWhenItLoses) {
  TestCatalog cat;
  Uuid album = Uuid::new_v4();
  auto a = testing::hash_of("a"), b = testing::hash_of("b");
  // The deletion at 20 loses to the album's own clock at 40, so the album stays, but it still
  // moves members_cleared_hlc to 20. That takes out member a, added at 10, and spares b, added at
  // 30.
  auto s = apply_all(cat, {op(10, kDevA, EntityKey::member(album, a), OpValue::member_present(true)),
                           op(30, kDevA, EntityKey::member(album, b), OpValue::member_present(true)),
                           op(40, kDevA, EntityKey::album(album), OpValue::album_deleted(false)),
                           op(20, kDevB, EntityKey::album(album), OpValue::album_deleted(true))});
  EXPECT_EQ(s.stale, 1u);
  EXPECT_EQ(rows(*cat.pool, "SELECT deleted, members_cleared_hlc FROM albums"),
            (Rows{"0|" + Hlc{20, 0, kDevB}.sort_key()}));
  EXPECT_EQ(rows(*cat.pool, "SELECT lower(hex(asset_hash)) FROM album_members WHERE present = 0"), (Rows{a.to_hex()}));
  EXPECT_EQ(rows(*cat.pool, "SELECT lower(hex(asset_hash)) FROM album_members WHERE present = 1"), (Rows{b.to_hex()}));

  // A member added before the newest deletion stays out; one added after is in.
  apply_all(cat, {op(15, kDevA, EntityKey::member(album, b), OpValue::member_present(true))});
  // The one member is still b, by its add at 30; the op at 15 changes nothing, and a remains out.
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM album_members WHERE present = 1"), (Rows{"1"}));
  Uuid late_album = Uuid::new_v4();
  // The deletion is the first op to name this album, so it has to create the row itself, with the
  // default values checked below.
  apply_all(cat, {op(50, kDevA, EntityKey::album(late_album), OpValue::album_deleted(true)),
                  op(45, kDevA, EntityKey::member(late_album, a), OpValue::member_present(true)),
                  op(55, kDevA, EntityKey::member(late_album, b), OpValue::member_present(true)),
                  op(60, kDevA, EntityKey::member(late_album, testing::hash_of("c")), OpValue::member_position("a1"))});
  EXPECT_EQ(rows(*cat.pool, "SELECT kind, sort_order, created_at, deleted FROM albums WHERE id = '" +
                                late_album.to_string() + "'"),
            (Rows{"manual|0|0|1"}));
  // Sorted by present_hlc, the rows are c, a, b. c has only a position, so its presence clock is
  // empty and it does not count as present. a was added at 45, before the deletion at 50: its
  // clock is kept but it is out. b, added at 55, is in.
  EXPECT_EQ(rows(*cat.pool, "SELECT present, present_hlc = '', position FROM album_members WHERE album_id = '" +
                                late_album.to_string() + "' ORDER BY present_hlc"),
            (Rows{"0|1|a1", "0|0|", "1|0|"}));
}

TEST(Gate, AssetOpsWaitForTheirAssetAndDrainOnce) {
  testing::LogCapture logs;
  TestCatalog cat;
  auto h = testing::hash_of("a");
  auto key = EntityKey::asset(h);
  // The ops are weighed against each other even without the asset. Rating 4 at 40 takes the place
  // of rating 3 at 30, and the one at 20 is stale. So three ops count as waiting, but only two
  // rows remain, one for each field.
  auto s = apply_all(cat, {op(10, kDevA, key, OpValue::favorite(true)), op(30, kDevA, key, OpValue::rating(3u)),
                           op(40, kDevA, key, OpValue::rating(4u)), op(20, kDevA, key, OpValue::rating(1u))});
  EXPECT_EQ(s.waiting, 3u);
  EXPECT_EQ(s.stale, 1u);
  EXPECT_EQ(rows(*cat.pool, "SELECT field FROM sync_pending ORDER BY field"), (Rows{"favorite", "rating"}));
  ASSERT_TRUE(testing::rows(*cat.pool, "SELECT op_json FROM sync_pending WHERE field = 'rating'")[0].find(
                  "\"value\":4}") != std::string::npos);
  // An undecodable waiting op is dropped with a warning.
  testing::exec_sql(*cat.pool, "INSERT INTO sync_pending (entity, field, op_json) VALUES ('asset:" + h.to_hex() + "', 'deleted_at', '{bad')");

  testing::insert_asset(*cat.pool, h);
  auto conn = *cat.pool->acquire();
  // The count is of ops applied: three rows were waiting, and the undecodable one is removed
  // without being counted.
  EXPECT_EQ(*store::drain_pending(*conn), 2u);
  EXPECT_EQ(rows(*cat.pool, "SELECT favorite, rating FROM assets"), (Rows{"1|4"}));
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_pending"), (Rows{"0"}));
  EXPECT_EQ(*store::drain_pending(*conn), 0u);
  logging::reset_for_tests();
  EXPECT_EQ(logs.count("a waiting op could not be decoded"), 1);
}

TEST(Gate, FacesWaitUntilDetected) {
  TestCatalog cat;
  Uuid face = Uuid::new_v4(), person = Uuid::new_v4();
  auto s = apply_all(cat, {op(10, kDevA, EntityKey::face(face), OpValue::face_person({person, AssignmentSource::user}))});
  EXPECT_EQ(s.waiting, 1u);
  // The op is keyed by the face, so it is the face's row that lets it through; the asset is there
  // for that row to belong to.
  Uuid asset = testing::insert_asset(*cat.pool, testing::hash_of("x"));
  testing::insert_face(*cat.pool, face, asset);
  auto conn = *cat.pool->acquire();
  EXPECT_EQ(*store::drain_pending(*conn), 1u);
  EXPECT_EQ(rows(*cat.pool, "SELECT person_id FROM faces"), (Rows{person.to_string()}));
}

TEST(Gate, SettingsAndArtifactsAreCounted) {
  TestCatalog cat;
  auto s = apply_all(cat, {op(10, kDevA, EntityKey::setting("theme"), OpValue::setting(json::Value("dark"))),
                           op(11, kDevA, EntityKey::derived(derived::DerivedKind::tags), OpValue::artifacts_written(4))});
  EXPECT_TRUE(s.settings_changed);
  EXPECT_EQ(s.applied, 2u);
  // Counts the op, not the 4 it carries.
  EXPECT_EQ(s.artifacts, 1u);
  // The value is stored as JSON text, hence the quotes around the string.
  EXPECT_EQ(rows(*cat.pool, "SELECT key, value_json FROM library_settings"), (Rows{"theme|\"dark\""}));
  // A refused op must not report a settings change, as nothing was written.
  auto stale = apply_all(cat, {op(5, kDevA, EntityKey::setting("theme"), OpValue::setting(json::Value(1)))});
  EXPECT_FALSE(stale.settings_changed);
  // A setting without a value removes the row rather than storing a null.
  apply_all(cat, {op(12, kDevA, EntityKey::setting("theme"), OpValue::setting(std::nullopt))});
  EXPECT_TRUE(rows(*cat.pool, "SELECT key FROM library_settings").empty());
}

TEST(Apply, EditStacksStoreVersionAndOpTime) {
  TestCatalog cat;
  auto h = testing::hash_of("a");
  Uuid id = testing::insert_asset(*cat.pool, h);
  editor::EditStack plain{{editor::Adjust{.exposure = 1}, editor::CropRotate{0, 0, 5, 5, 0}}};
  editor::EditStack masked{{editor::MaskedAdjust{}}};
  apply_all(cat, {op(10, kDevA, EntityKey::asset(h), OpValue::edit_stack(plain))});
  EXPECT_EQ(rows(*cat.pool, "SELECT version, updated_at FROM edits"), (Rows{"1|10"}));
  EXPECT_EQ(rows(*cat.pool, "SELECT stack_json FROM edits"), (Rows{plain.to_json()}));
  // The version follows what the stack holds: 1 for plain adjustments and a crop, 2 once there is
  // a masked adjustment. updated_at is the wall time of the op, not the time of applying.
  apply_all(cat, {op(11, kDevA, EntityKey::asset(h), OpValue::edit_stack(masked))});
  EXPECT_EQ(rows(*cat.pool, "SELECT version, updated_at FROM edits"), (Rows{"2|11"}));
  // An empty stack means no edits, so the row goes instead of holding an empty list.
  apply_all(cat, {op(12, kDevA, EntityKey::asset(h), OpValue::edit_stack(editor::EditStack{}))});
  EXPECT_TRUE(rows(*cat.pool, "SELECT * FROM edits").empty());
  auto conn = *cat.pool->acquire();
  // Called directly, the writer takes no clock, only the time to store, and it makes the row anew
  // after the removal above.
  ASSERT_TRUE(apply::apply_asset_fields(*conn, OpValue::edit_stack(plain), id, 777));
  EXPECT_EQ(rows(*cat.pool, "SELECT updated_at FROM edits"), (Rows{"777"}));
}

TEST(Apply, PeopleArePlaceholdersUntilNamedAndRetireWhenDeleted) {
  TestCatalog cat;
  Uuid p = Uuid::new_v4();
  auto key = EntityKey::person(p);
  Uuid asset = testing::insert_asset(*cat.pool, testing::hash_of("a"));
  Uuid face = Uuid::new_v4();
  testing::insert_face(*cat.pool, face, asset, p);
  apply_all(cat, {op(100, kDevA, key, OpValue::person_name("Ann"))});
  EXPECT_EQ(rows(*cat.pool, "SELECT name, created_at, updated_at, retired FROM people"), (Rows{"Ann|100|100|0"}));
  EXPECT_EQ(rows(*cat.pool, "SELECT person_names FROM assets_fts_map"), (Rows{"Ann"}));
  // Name and hidden have clocks of their own, so the op at 50 applies although the name was set at
  // 100. updated_at keeps the later of the two times and does not go back.
  apply_all(cat, {op(50, kDevA, key, OpValue::person_hidden(true))});
  EXPECT_EQ(rows(*cat.pool, "SELECT hidden, updated_at FROM people"), (Rows{"1|100"}));
  apply_all(cat, {op(120, kDevA, key, OpValue::person_deleted(true))});
  EXPECT_EQ(rows(*cat.pool, "SELECT deleted, retired FROM people"), (Rows{"1|1"}));
  // Deleting the person unlinks the face but keeps assigned_person_id, so the assignment itself is
  // not lost. The name also leaves the search text.
  EXPECT_EQ(rows(*cat.pool, "SELECT person_id IS NULL, assigned_person_id FROM faces"), (Rows{"1|" + p.to_string()}));
  EXPECT_EQ(rows(*cat.pool, "SELECT person_names FROM assets_fts_map"), (Rows{""}));
}

TEST(Apply, FilePathsFollowTheirClocks) {
  TestCatalog cat;
  auto h = testing::hash_of("a");
  auto key = EntityKey::asset(h);
  // Adding and removing a path are compared with each other: the removal at 10 is older than the
  // addition at 20 and leaves no row. The asset is never inserted here, so path ops do not wait
  // for it.
  apply_all(cat, {op(20, kDevA, key, OpValue::file_added("x.jpg")), op(10, kDevB, key, OpValue::file_removed("x.jpg"))});
  // Queued with the device that named it (each device's queue is bounded).
  EXPECT_EQ(rows(*cat.pool, "SELECT path, queued_ms, device, passes FROM sync_added_paths"),
            (Rows{"x.jpg|20|" + kDevA.to_string() + "|0"}));
  EXPECT_TRUE(rows(*cat.pool, "SELECT * FROM sync_removed_paths").empty());
  apply_all(cat, {op(30, kDevB, key, OpValue::file_removed("x.jpg"))});
  EXPECT_EQ(rows(*cat.pool, "SELECT path, lower(hex(asset_hash)), removed_ms FROM sync_removed_paths"),
            (Rows{"x.jpg|" + h.to_hex() + "|30"}));
  // An older removal of another asset at the same path leaves the later row.
  apply_all(cat, {op(25, kDevB, EntityKey::asset(testing::hash_of("b")), OpValue::file_removed("x.jpg"))});
  EXPECT_EQ(rows(*cat.pool, "SELECT removed_ms FROM sync_removed_paths"), (Rows{"30"}));
}

TEST(Apply, AssetStateOps) {
  testing::LogCapture logs;
  // One row carries the values of several fields, and field picks the one that is read: favorite
  // 1, no rating, deleted_at 7 and a stack that is not valid JSON.
  AssetClockRow r{"asset:x", "rating", "k", 1, std::nullopt, 7, std::string("{bad")};
  // A missing rating still gives an op, one that clears it, which is different from giving no op
  // at all.
  EXPECT_EQ(apply::asset_state_ops(r), OpValue::rating(std::nullopt));
  r.field = "favorite";
  EXPECT_EQ(apply::asset_state_ops(r), OpValue::favorite(true));
  r.field = "deleted_at";
  EXPECT_EQ(apply::asset_state_ops(r), OpValue::deleted_at(7));
  r.field = "file_added";
  // The row has no path to build the op from.
  EXPECT_FALSE(apply::asset_state_ops(r));
  r.field = "edit_stack";
  EXPECT_FALSE(apply::asset_state_ops(r));
  r.stack_json = std::nullopt;
  // Without a stored stack the result is an op that clears the edits; only the undecodable one
  // above gives none, and logs the single warning counted below.
  EXPECT_EQ(apply::asset_state_ops(r), OpValue::edit_stack(std::nullopt));
  logging::reset_for_tests();
  EXPECT_EQ(logs.count("op log: a stored edit stack could not be decoded"), 1);
}

}  // namespace
}  // namespace vornelic::oplog
