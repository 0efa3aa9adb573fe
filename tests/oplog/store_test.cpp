/*
 * Runs the op log's table functions on a catalog made fresh for each test and reads the outcome
 * back through the same functions or with plain SQL. A test takes a connection from the pool and
 * hands it to the store calls, while the SQL helpers and some counts go through the pool itself.
 * Rows that the store calls themselves would not write, such as a negative wall time or a
 * malformed device id, are planted with raw SQL. Inside a test the steps build on what earlier
 * ones left in the tables, so their order matters.
 */
#include "core/oplog/store.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/oplog/journal.h"
#include "core/util/unix_time.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

using testing::TestCatalog;

TEST(Store, ClockLoadsClampsAndTicks) {
  TestCatalog cat;
  auto conn = *cat.pool->acquire();
  EXPECT_EQ(*store::load_clock(*conn, cat.device), (Hlc{0, 0, cat.device}));
  // The column is signed and the clock is not. A negative time loads as 0, because wrapped to
  // unsigned it would be a huge time that outranks every real stamp.
  ASSERT_TRUE(conn->exec("UPDATE sync_clock SET wall_ms = -5, counter = 3"));
  EXPECT_EQ(store::load_clock(*conn, cat.device)->wall_ms, 0u);
  // Saving clamps the other way: UINT64_MAX does not fit a signed column and is stored as
  // INT64_MAX instead of wrapping to -1.
  ASSERT_TRUE(store::save_clock(*conn, Hlc{UINT64_MAX, 1, cat.device}));
  EXPECT_EQ(testing::query_int(*cat.pool, "SELECT wall_ms FROM sync_clock"), INT64_MAX);

  // A new stamp is later than the saved one even when the given time is not. From 1000/0 the same
  // wall time gives 1000/1 and 1000/2, and an earlier one still gives 1000/3; only a later wall
  // time moves the clock on and restarts the counter at 0. Each call starts from the clock the one
  // before it saved.
  ASSERT_TRUE(store::save_clock(*conn, Hlc{1000, 0, cat.device}));
  EXPECT_EQ(*journal::next_hlc(*conn, cat.device, 1000), (Hlc{1000, 1, cat.device}));
  EXPECT_EQ(*journal::next_hlc(*conn, cat.device, 1000), (Hlc{1000, 2, cat.device}));
  EXPECT_EQ(*journal::next_hlc(*conn, cat.device, 5), (Hlc{1000, 3, cat.device}));  // clock set back
  EXPECT_EQ(*journal::next_hlc(*conn, cat.device, 2000), (Hlc{2000, 0, cat.device}));

  // 4294967296 is 2^32, one more than 32 unsigned bits hold. Here nothing is clamped: the load
  // fails, since a shortened counter would be 0 and could repeat stamps already given out.
  ASSERT_TRUE(conn->exec("UPDATE sync_clock SET counter = 4294967296"));
  auto bad = store::load_clock(*conn, cat.device);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), library::LibraryError::Kind::Database);
  // With its row gone the clock cannot be read, and stamping fails instead of starting again from
  // zero.
  ASSERT_TRUE(conn->exec("DELETE FROM sync_clock"));
  EXPECT_FALSE(journal::next_hlc(*conn, cat.device, 1));
}

TEST(Store, FieldClocksOnlyRise) {
  TestCatalog cat;
  auto conn = *cat.pool->acquire();
  Uuid d = cat.device;
  // The result tells whether the clock was raised. Precedence is compared before time, so time 9
  // at precedence 0 loses to time 5 at precedence 1. At equal precedence the time decides: 4
  // loses, 6 wins. An equal pair is refused, so the same op applied twice counts once.
  EXPECT_TRUE(*store::upsert_field_clock(*conn, "face:x", "face_person", Hlc{5, 0, d}, 1));
  EXPECT_FALSE(*store::upsert_field_clock(*conn, "face:x", "face_person", Hlc{5, 0, d}, 1));  // equal pair
  EXPECT_FALSE(*store::upsert_field_clock(*conn, "face:x", "face_person", Hlc{9, 0, d}, 0));  // lower precedence
  EXPECT_FALSE(*store::upsert_field_clock(*conn, "face:x", "face_person", Hlc{4, 0, d}, 1));
  EXPECT_TRUE(*store::upsert_field_clock(*conn, "face:x", "face_person", Hlc{6, 0, d}, 1));
  EXPECT_EQ(testing::rows(*cat.pool, "SELECT hlc, precedence FROM sync_field_clock"),
            (std::vector<std::string>{Hlc{6, 0, d}.sort_key() + "|1"}));
}

TEST(Store, OutboxPendingCursorsAndPaths) {
  TestCatalog cat;
  auto conn = *cat.pool->acquire();
  auto empty = *store::outbox_stats(*cat.pool);
  EXPECT_EQ(empty.count, 0u);
  // No op means no time at all; a 0 here would look like a very old op.
  EXPECT_FALSE(empty.newest_enqueued_ms);
  ASSERT_TRUE(store::enqueue_outbox(*conn, "a", 10));
  ASSERT_TRUE(store::enqueue_outbox(*conn, "b", 30));
  auto two = *store::outbox_stats(*conn);
  EXPECT_EQ(two.count, 2u);
  EXPECT_EQ(two.newest_enqueued_ms, 30u);

  // One op waits for each entity and field, so the second rating replaces the first while the
  // favorite waits beside it. Taking them also deletes them, which is why the next take finds
  // nothing.
  ASSERT_TRUE(store::put_pending(*conn, "asset:x", "rating", "first", 1));
  ASSERT_TRUE(store::put_pending(*conn, "asset:x", "rating", "second", 2));
  ASSERT_TRUE(store::put_pending(*conn, "asset:x", "favorite", "fav", 3));
  auto taken = *store::take_pending(*conn, "asset:x");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"fav", "second"}));
  EXPECT_TRUE(store::take_pending(*conn, "asset:x")->empty());

  Uuid dev = Uuid::new_v4();
  EXPECT_EQ(*store::cursor_of(*conn, dev), 0u);
  ASSERT_TRUE(store::advance_cursor(*conn, dev, 5));
  EXPECT_EQ(*store::cursor_of(*conn, dev), 5u);
  // A cursor only moves forward: going back from 7 to 5 succeeds but changes nothing.
  ASSERT_TRUE(store::advance_cursor(*conn, dev, 7));
  ASSERT_TRUE(store::advance_cursor(*conn, dev, 5));
  EXPECT_EQ(*store::cursor_of(*conn, dev), 7u);
  // A device that is no UUID is left out of the map and does not fail the read of the others.
  ASSERT_TRUE(conn->exec("INSERT INTO sync_cursor (device, last_seq) VALUES ('not-a-uuid', 3)"));
  auto all = *store::all_cursors(*conn);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all[dev], 7u);

  // Rows come by their last column and then by path: c at 1 is first, and a precedes b at 5
  // although b was inserted before it.
  ASSERT_TRUE(conn->exec("INSERT INTO sync_removed_paths VALUES ('b', x'00', 5), ('a', x'01', 5), ('c', x'02', 1)"));
  auto removed = *store::removed_paths(*conn);
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0].path, "c");
  EXPECT_EQ(removed[1].path, "a");
  ASSERT_TRUE(store::remove_removed_path(*conn, "a"));
  ASSERT_TRUE(store::remove_removed_path(*conn, "zzz"));
  ASSERT_TRUE(store::remove_added_path(*conn, "zzz"));
  EXPECT_EQ(store::removed_paths(*conn)->size(), 2u);
}

TEST(Store, AssetsByContent) {
  TestCatalog cat;
  auto h = testing::hash_of("a");
  Uuid id = testing::insert_asset(*cat.pool, h);
  auto conn = *cat.pool->acquire();
  EXPECT_EQ(*store::asset_hash_of(*conn, id), h);
  EXPECT_EQ(*store::asset_id_of_hash(*conn, h), id);
  // The call itself succeeds; an unknown hash or id is an empty value inside the result, not an
  // error.
  EXPECT_FALSE(*store::asset_id_of_hash(*conn, testing::hash_of("b")));
  EXPECT_FALSE(*store::asset_hash_of(*conn, Uuid::new_v4()));
  ASSERT_TRUE(conn->exec("UPDATE assets SET original_hash = x'0102'"));
  EXPECT_FALSE(*store::asset_hash_of(*conn, id));  // wrong length counts as no hash
}

TEST(Store, RemovesSqliteFilesAndCompanions) {
  testing::TempDir tmp;
  testing::write_text(tmp / "s.sqlite", "x");
  testing::write_text(tmp / "s.sqlite-shm", "x");
  ASSERT_TRUE(store::remove_sqlite_files(tmp / "s.sqlite"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // A folder with something in it cannot be unlinked, whatever the user's rights. The main file
  // does not exist here, so the error comes from the companion alone.
  std::filesystem::create_directories(tmp / "d.sqlite-wal" / "x");  // a companion that cannot be unlinked
  auto r = store::remove_sqlite_files_at(tmp / "d.sqlite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::Io);
}

// People edits naming faces that never arrive: a peer's 10,000 and more kept
// the catalog growing for good. Each device keeps its newest
// kPendingFacesPerDevice; one leaves after kPendingFaceIngests face ingests or
// kPendingFaceAgeMs; asset edits waiting for their file are no part of it.
TEST(Store, WaitingPeopleEditsAreBoundedAndAgeOut) {
  TestCatalog cat;
  auto conn = *cat.pool->acquire();
  const Uuid flood = Uuid::new_v4(), other = Uuid::new_v4();
  std::vector<Uuid> flood_faces;
  {
    auto tx = *library::db::Transaction::immediate(*conn);
    ApplyStats stats;
    auto edit = [&](const Uuid& device, std::uint64_t wall, const Uuid& face) {
      const Op op{Hlc{wall, 0, device}, EntityKey::face(face),
                  OpValue::face_person({Uuid::new_v4(), AssignmentSource::user})};
      auto applied = apply::apply_op(*conn, op, stats);
      ASSERT_TRUE(applied) << applied.error().display();
    };
    // Five over the limit with rising times, so flood_faces[0] to [4] are the oldest and the ones
    // that must go.
    const auto extra = static_cast<std::uint64_t>(store::kPendingFacesPerDevice) + 5;
    for (std::uint64_t i = 0; i < extra; ++i) {
      flood_faces.push_back(Uuid::new_v4());
      edit(flood, 1000 + i, flood_faces.back());
    }
    // Times 10 to 12 are older than the whole flood. A limit shared by all devices would drop
    // these first.
    for (std::uint64_t i = 0; i < 3; ++i) edit(other, 10 + i, Uuid::new_v4());
    const Op asset_op{Hlc{5, 0, other}, EntityKey::asset(hash::ContentHash::of_bytes("absent")), OpValue::favorite(true)};
    ASSERT_TRUE(apply::apply_op(*conn, asset_op, stats));
    EXPECT_EQ(stats.waiting, extra + 4);
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(*store::bound_pending_faces(*conn), 5u);
  const auto counts = *store::pending_counts(*cat.pool);
  EXPECT_EQ(counts.faces, static_cast<std::uint64_t>(store::kPendingFacesPerDevice) + 3);
  EXPECT_EQ(counts.assets, 1u);
  // The flooding device's oldest went; its newest and the other device's stay.
  auto waits = [&](const Uuid& face) {
    return testing::query_int(*cat.pool, "SELECT COUNT(*) FROM sync_pending WHERE entity = 'face:" + face.to_string() + "'");
  };
  EXPECT_EQ(waits(flood_faces.front()), 0);
  EXPECT_EQ(waits(flood_faces[4]), 0);
  EXPECT_EQ(waits(flood_faces[5]), 1);
  EXPECT_EQ(waits(flood_faces.back()), 1);
  EXPECT_EQ(*store::bound_pending_faces(*conn), 0u);

  // Ingests that do not bring the face age every waiting people edit; a newer
  // edit of a face starts its wait again; a long wait ends by itself.
  // The flood's edits began to wait now, by this computer's clock.
  const auto now = static_cast<std::uint64_t>(util::now_unix_ms());
  ASSERT_TRUE(conn->exec("DELETE FROM sync_pending WHERE field = 'face_person' AND entity NOT IN ('face:" +
                         flood_faces.back().to_string() + "', 'face:" + flood_faces[5].to_string() + "')"));
  const Uuid late = Uuid::new_v4();
  ASSERT_TRUE(store::put_pending(*conn, "face:" + late.to_string(), "face_person", "{}", now));
  const Uuid stale = Uuid::new_v4();
  // One millisecond over the age limit, so it goes at the first ingest, whatever its count.
  ASSERT_TRUE(store::put_pending(*conn, "face:" + stale.to_string(), "face_person", "{}", now - store::kPendingFaceAgeMs - 1));
  EXPECT_EQ(*store::age_pending_faces(*conn, now), 1u);  // the stale one
  EXPECT_EQ(waits(stale), 0);
  // The call above was ingest 1 and this loop adds kPendingFaceIngests - 2 more, leaving the flood
  // edits one short of the limit. With a limit of 5 the loop runs 3 times, which makes 4, and the
  // call after it is the fifth.
  for (std::int64_t i = 1; i < store::kPendingFaceIngests - 1; ++i) EXPECT_EQ(*store::age_pending_faces(*conn, now), 0u);
  // Without this replacement late would have as many ingests behind it as the flood edits and
  // would leave with them.
  ASSERT_TRUE(store::put_pending(*conn, "face:" + late.to_string(), "face_person", "{\"newer\":1}", now));
  EXPECT_EQ(*store::age_pending_faces(*conn, now), 2u);  // the two flood edits, at their last ingest
  EXPECT_EQ(waits(late), 1);
  EXPECT_EQ(store::pending_counts(*cat.pool)->faces, 1u);
  EXPECT_EQ(store::pending_counts(*cat.pool)->assets, 1u);
}

}  // namespace
}  // namespace vornelic::oplog
