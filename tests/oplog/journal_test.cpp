/*
 * Covers journalling a local change: the row, its field clock, the queued op and the device's
 * clock change together or not at all. Tests go through record_op inside a transaction they hold,
 * or record_asset_ops for a list of assets, then read the tables back directly. Triggers that
 * refuse an update force failures halfway through. Later tests set the stored clock ahead of the
 * wall clock, or replay remote ops, to check which time an op carries and which decision wins.
 */
#include "core/oplog/journal.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

using testing::rows;
using testing::TestCatalog;
using Rows = std::vector<std::string>;

// Reads the queue back in the order it was filled. Text that does not parse fails the test but is
// left out, so a count check afterwards fails too.
std::vector<Op> outbox(TestCatalog& cat) {
  std::vector<Op> ops;
  for (const auto& text : rows(*cat.pool, "SELECT op_json FROM sync_outbox ORDER BY id")) {
    auto op = Op::from_json(text);
    EXPECT_TRUE(op) << text;
    if (op) ops.push_back(std::move(*op));
  }
  return ops;
}

TEST(Journal, AssetOpsAreWrittenClockedAndQueuedInListOrder) {
  TestCatalog cat;
  std::vector<Uuid> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(testing::insert_asset(*cat.pool, testing::hash_of(n)));
  // The second id belongs to no asset. It is passed over without an error or an op, so four ids
  // give three ops.
  std::vector<Uuid> with_missing = {ids[0], Uuid::new_v4(), ids[1], ids[2]};
  ASSERT_TRUE(journal::record_asset_ops(*cat.pool, cat.ctx(), {OpValue::favorite(true), with_missing, 5}));
  auto ops = outbox(cat);
  ASSERT_EQ(ops.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i].entity, EntityKey::asset(testing::hash_of(std::string(1, "abc"[i]))));
    if (i) {
      // Each asset takes its own reading, so ops from a single call still have a strict order.
      EXPECT_LT(ops[i - 1].hlc, ops[i].hlc);
    }
  }
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM assets WHERE favorite = 1"), Rows{"3"});
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_field_clock WHERE field = 'favorite'"), Rows{"3"});

  // An empty list succeeds and queues nothing.
  ASSERT_TRUE(journal::record_asset_ops(*cat.pool, cat.ctx(), {OpValue::favorite(false), {}, 5}));
  EXPECT_EQ(outbox(cat).size(), 3u);
}

TEST(Journal, AFailureOnOneAssetLeavesNoneChanged) {
  TestCatalog cat;
  std::vector<Uuid> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(testing::insert_asset(*cat.pool, testing::hash_of(n)));
  // The second asset's row refuses the write.
  testing::exec_sql(*cat.pool, "CREATE TRIGGER refuse BEFORE UPDATE OF rating ON assets WHEN NEW.id = '" +
                                   ids[1].to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Ops follow list order, so the first asset is handled before the second one is refused. The
  // zero counts below therefore show that finished work was undone.
  auto r = journal::record_asset_ops(*cat.pool, cat.ctx(), {OpValue::rating(4u), ids, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::Database);
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM assets WHERE rating IS NOT NULL"), Rows{"0"});
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"0"});
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_field_clock"), Rows{"0"});
  // The clock goes back as well, as if no reading had been taken.
  EXPECT_EQ(rows(*cat.pool, "SELECT wall_ms, counter FROM sync_clock"), Rows{"0|0"});
}

TEST(Journal, AFailedJournalInTheCallersTransactionLeavesNothing) {
  TestCatalog cat;
  Uuid album = Uuid::new_v4();
  testing::exec_sql(*cat.pool, "CREATE TRIGGER refuse BEFORE UPDATE OF sort_order ON albums BEGIN SELECT RAISE(ABORT, 'no'); END");
  {
    // The transaction is declared after its connection, so it is destroyed first and rolls back
    // while the connection is still held. The block must end before the counts below, or they
    // would not test the rollback.
    auto conn = *cat.pool->acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    // The name op succeeds and the trigger only stops the sort order, so there is a real album
    // row, clock and queued op to undo.
    ASSERT_TRUE(journal::record_op(*conn, cat.ctx(), EntityKey::album(album), OpValue::album_name("Trip")));
    auto r = journal::record_op(*conn, cat.ctx(), EntityKey::album(album), OpValue::album_sort_order(3));
    ASSERT_FALSE(r);
    // The caller does not commit: the destructor rolls back.
  }
  for (const char* table : {"albums", "sync_outbox", "sync_field_clock", "sync_pending"})
    EXPECT_EQ(rows(*cat.pool, std::string("SELECT count(*) FROM ") + table), Rows{"0"}) << table;
  EXPECT_EQ(rows(*cat.pool, "SELECT wall_ms FROM sync_clock"), Rows{"0"});
}

TEST(Journal, AnOpThatCannotBeWrittenFailsAsOpEncode) {
  TestCatalog cat;
  auto conn = *cat.pool->acquire();
  auto tx = *library::db::Transaction::immediate(*conn);
  // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON form.
  auto r = journal::record_op(*conn, cat.ctx(), EntityKey::album(Uuid::new_v4()), OpValue::album_name("\xff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::OpEncode);
}

TEST(Journal, LocalOpsTakeTheStoredClockAndTheWallClockAsQueueTime) {
  TestCatalog cat;
  cat.clock.set(1000);
  // The stored clock is ahead of the wall clock: the op gets 5000 with counter 7 + 1 = 8, while
  // enqueued_ms keeps the real time, 1000.
  testing::exec_sql(*cat.pool, "UPDATE sync_clock SET wall_ms = 5000, counter = 7");
  auto conn = *cat.pool->acquire();
  {
    auto tx = *library::db::Transaction::immediate(*conn);
    ASSERT_TRUE(journal::record_op(*conn, cat.ctx(), EntityKey::setting("k"), OpValue::setting(json::Value(1))));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(outbox(cat)[0].hlc, (Hlc{5000, 8, cat.device}));
  EXPECT_EQ(rows(*cat.pool, "SELECT enqueued_ms FROM sync_outbox"), Rows{"1000"});
}

// Another device writes the row's updated_at from the op's time, so this one
// does too: with the clock ahead of the wall clock (after ops from a device
// whose clock is fast) the caller's time would leave the rows different.
TEST(Journal, AnEditStackRowTakesTheTimeOfItsOp) {
  TestCatalog cat;
  cat.clock.set(1000);
  testing::exec_sql(*cat.pool, "UPDATE sync_clock SET wall_ms = 5000, counter = 7");
  const Uuid id = testing::insert_asset(*cat.pool, testing::hash_of("e"));
  editor::EditStack stack{{editor::Adjust{.exposure = 1.0f}}};
  // The caller passes 1000 but the op's reading is 5000, and updated_at has to follow the op.
  ASSERT_TRUE(journal::record_asset_ops(*cat.pool, cat.ctx(), {OpValue::edit_stack(stack), {id}, 1000}));
  EXPECT_EQ(outbox(cat)[0].hlc.wall_ms, 5000u);
  EXPECT_EQ(rows(*cat.pool, "SELECT updated_at FROM edits"), Rows{"5000"});
  TestCatalog other;
  // The op names its asset by content hash, so the second catalog needs an asset with the same
  // hash before the op can be applied there.
  testing::insert_asset(*other.pool, testing::hash_of("e"));
  auto conn = *other.pool->acquire();
  ApplyStats stats;
  ASSERT_TRUE(apply::apply_op(*conn, outbox(cat)[0], stats));
  EXPECT_EQ(rows(*other.pool, "SELECT updated_at, stack_json FROM edits"),
            rows(*cat.pool, "SELECT updated_at, stack_json FROM edits"));
}

TEST(Journal, LocalFaceOpsWaitAndAutomaticOnesLoseToTheUser) {
  TestCatalog cat;
  Uuid face = Uuid::new_v4(), p1 = Uuid::new_v4(), p2 = Uuid::new_v4();
  auto conn = *cat.pool->acquire();
  auto record = [&](FaceAssignment a) {
    auto tx = *library::db::Transaction::immediate(*conn);
    ASSERT_TRUE(journal::record_op(*conn, cat.ctx(), EntityKey::face(face), OpValue::face_person(a)));
    ASSERT_TRUE(tx.commit());
    // Moves the time on so the automatic op is the later one. It then loses because of its source,
    // not because of its clock.
    cat.clock.advance(10);
  };
  record({p1, AssignmentSource::user});
  // The face has no row yet, so the op waits in sync_pending until the face is inserted and the
  // queue is drained.
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_pending"), Rows{"1"});
  Uuid asset = testing::insert_asset(*cat.pool, testing::hash_of("a"));
  testing::insert_face(*cat.pool, face, asset);
  EXPECT_EQ(*store::drain_pending(*conn), 1u);
  record({p2, AssignmentSource::automatic});
  // The losing automatic decision is still queued for other devices. Only the local row ignores
  // it, keeping p1 and precedence 1.
  EXPECT_EQ(outbox(cat).size(), 2u);
  EXPECT_EQ(rows(*cat.pool, "SELECT person_id, assigned_by_user FROM faces"), Rows{p1.to_string() + "|1"});
  EXPECT_EQ(rows(*cat.pool, "SELECT precedence FROM sync_field_clock"), Rows{"1"});
}

// A remote op whose clock is far ahead must not make later local decisions stale.
TEST(Journal, LocalDecisionsWinOverEverythingTheClockHasSeen) {
  TestCatalog cat;
  cat.clock.set(1000);
  auto h = testing::hash_of("a");
  Uuid id = testing::insert_asset(*cat.pool, h);
  // This id sorts above nearly any other, so if wall time and counter tied, the remote op would
  // win.
  const Uuid remote = *Uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto conn = *cat.pool->acquire();
  // With the remote counter at its maximum, the next local reading has to carry into the wall
  // time. kStoredWallMax - 1 is the last value that leaves room for that step.
  for (std::uint64_t wall : {std::uint64_t{9'000'000'000'000}, kStoredWallMax - 1}) {
    // What the segment reader does: receive the clock, save it, apply the op.
    Op far{Hlc{wall, kCounterMax, remote}, EntityKey::asset(h), OpValue::rating(1u)};
    {
      auto tx = *library::db::Transaction::immediate(*conn);
      Hlc local = *store::load_clock(*conn, cat.device);
      // Receiving lifts the stored clock to the remote reading, so the local op recorded next
      // sorts after it. Without this step the local reading would start near 1000 and the rating
      // of 5 would lose.
      ASSERT_TRUE(store::save_clock(*conn, Hlc::receive(local, far.hlc, cat.clock.now_ms())));
      ApplyStats stats;
      ASSERT_TRUE(apply::apply_op(*conn, far, stats));
      ASSERT_TRUE(tx.commit());
    }
    ASSERT_TRUE(journal::record_asset_ops(*conn, cat.ctx(), {OpValue::rating(5u), {id}, 1000}));
    EXPECT_EQ(rows(*cat.pool, "SELECT rating FROM assets"), Rows{"5"}) << wall;
    // The op leaves with a clock every other device's gate lets through.
    const Hlc mine = outbox(cat).back().hlc;
    EXPECT_GT(mine, far.hlc) << wall;
    // The field clock has a single row, and it now holds the local reading in place of the remote
    // one.
    EXPECT_EQ(rows(*cat.pool, "SELECT hlc FROM sync_field_clock"), Rows{mine.sort_key()});
  }
  // A reading past the stored range never reaches the clock: the line is refused.
  auto beyond = Op::from_json(R"({"hlc":{"wall_ms":18446744073709551615,"counter":0,"device":")" + remote.to_string() +
                              R"("},"entity":"asset:)" + h.to_hex() + R"(","field":"rating","value":1})");
  EXPECT_FALSE(beyond);
}

// A clock already at the top of its range (a catalog poisoned before ops far ahead
// were refused) hands out no reading again: the change is refused, nothing queued.
TEST(Journal, AClockThatCannotAdvanceRefusesToJournal) {
  TestCatalog cat;
  cat.clock.set(1000);
  auto h = testing::hash_of("a");
  Uuid id = testing::insert_asset(*cat.pool, h);
  auto conn = *cat.pool->acquire();
  // Sets the wall time and the counter both to their maximum, the one state from which a tick has
  // no reading to give.
  ASSERT_TRUE(store::save_clock(*conn, Hlc{kStoredWallMax, kCounterMax, cat.device}));
  auto r = journal::record_asset_ops(*conn, cat.ctx(), {OpValue::rating(5u), {id}, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::ClockExhausted);
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"0"});
  // A null rating reads as "none", which shows the asset was left untouched and not set to some
  // default.
  EXPECT_EQ(rows(*cat.pool, "SELECT coalesce(rating, 'none') FROM assets"), Rows{"none"});
}

}  // namespace
}  // namespace vornelic::oplog
