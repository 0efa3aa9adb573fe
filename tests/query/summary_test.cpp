// The capture-hour summary that the date buckets read stays exactly what a fresh
// count of `assets` gives, after every kind of change and whoever makes it:
// inserts, trash and restore, purge, capture-time changes, replacing inserts and
// updates, op application, thumbnail rows, rolled-back transactions; a catalog
// whose summary was lost is counted again at open. After each step the buckets
// equal the statements as written, and so does the listing with thumbnails that
// an earlier call kept: every kind of change brings it up to date.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "core/library/catalog_indexes.h"
#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/query/buckets.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {
namespace {

using calendar::Granularity;
using library::db::ColumnType;
using testing::BrowseCatalog;
using testing::exec_sql;
using Key = std::tuple<std::int64_t, std::int64_t>;  // class, hour
using Counts = std::map<Key, std::int64_t>;

// C++ division cuts toward zero, so one is taken off when there is a remainder and the signs
// differ. For -1 / 3600 the quotient 0 becomes -1, while -3600 / 3600 leaves no remainder and
// stays -1. Without this, the hours on both sides of 1970 would merge into hour 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counted from the rows, by the summary's definition.
Counts from_assets(library::db::Pool& pool) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT capture_time FROM assets WHERE deleted_at IS NULL");
  EXPECT_TRUE(st);
  Counts out;
  while (*st->step()) {
    switch (st->column_type(0)) {
      // Milliseconds are cut to seconds toward zero first, and only the seconds are floored to the
      // hour: -500 gives second 0 and hour 0, -1000 gives second -1 and hour -1. Only this class
      // has real hours; times that are missing or not integers are counted under hour 0 of classes
      // 1 and 2.
      case ColumnType::Integer: ++out[{0, floor_div(st->column_int64(0) / 1000, 3600)}]; break;
      case ColumnType::Null: ++out[{1, 0}]; break;
      default: ++out[{2, 0}]; break;
    }
  }
  return out;
}

// Copies the stored rows as they are, so the comparison with from_assets is strict. A row left
// behind with live = 0 would already make the maps differ, since from_assets creates a key only
// when it counts an asset.
Counts from_summary(library::db::Pool& pool) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT class, hour, live FROM browse_capture_hours");
  EXPECT_TRUE(st);
  Counts out;
  while (*st->step()) out[{st->column_int64(0), st->column_int64(1)}] = st->column_int64(2);
  return out;
}

// Runs the plain counts first, then the bucket lists, then the listings with thumbnails, so a
// failure points at the lowest layer that is off. The ASSERT macros leave only this function, so
// callers must look at HasFatalFailure themselves.
void expect_exact(library::db::Pool& pool, const std::filesystem::path& root, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(from_summary(pool), from_assets(pool));
  for (auto [g, offset] : {std::pair{Granularity::day, 0}, std::pair{Granularity::day, 345},
                           std::pair{Granularity::month, -300}, std::pair{Granularity::year, 60}}) {
    auto fast = buckets::list(pool, g, offset, Plan::fast);
    auto ref = buckets::list(pool, g, offset, Plan::as_written);
    ASSERT_TRUE(fast && ref);
    ASSERT_EQ(*fast, *ref) << "granularity " << static_cast<int>(g) << " offset " << offset;
    // Kept from the step before, unless this one changed what it shows.
    auto kept = buckets::with_thumbs(pool, root, g, offset);
    auto fresh = buckets::with_thumbs(pool, root, g, offset, Plan::as_written);
    ASSERT_TRUE(kept && fresh);
    // The first star opens the result and the second the pointer it holds, so the listings'
    // contents are compared and not their addresses.
    ASSERT_EQ(**kept, **fresh) << "granularity " << static_cast<int>(g) << " offset " << offset;
  }
}

// One catalog and one generator shared by all steps. The fixed seed makes the generator give the
// same numbers in each run.
struct Library {
  BrowseCatalog cat;
  std::mt19937_64 rng{11};

  // A row still in the catalog.
  std::string any() {
    // Trashed rows count too, so a step may trash a row twice or restore a live one. The catalog
    // must not be empty: n is the divisor below, and with 0 rows the remainder is undefined.
    const auto n = testing::count_of(*cat.pool, "SELECT COUNT(*) FROM assets");
    auto conn = cat.pool->acquire();
    auto st = (*conn)->prepare("SELECT id FROM assets ORDER BY rowid LIMIT 1 OFFSET ?1");
    st->bind(1, static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)));
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  }
  std::int64_t time() {
    // Around hour and day boundaries, before 1970 and around 0.
    const std::int64_t base[] = {0, -3'600'000, 1'700'000'000'000, 1'583'623'800'000, -86'400'000 * 400ll};
    // Spreads each base from two hours before it to just under two hours after it. Base 0 gives
    // -7200000 to 7199999, which covers hours -2 to 1; 1583623800000 lies 30 minutes before a UTC
    // midnight, so its times fall on both days.
    return base[rng() % 5] + static_cast<std::int64_t>(rng() % 14'400'000) - 7'200'000;
  }
  void add(int n) {
    std::vector<testing::AssetRow> rows;
    for (int i = 0; i < n; ++i) {
      auto r = cat.row();
      // About one row in ten keeps the capture time that cat.row() gave it. Of all rows, about one
      // in eight starts in the trash, where the summary must not count it, and one in six is a
      // favourite.
      if (rng() % 10 != 0) r.capture_time = time();
      if (rng() % 8 == 0) r.deleted_at = 5;
      if (rng() % 6 == 0) r.favorite = 1;
      rows.push_back(r);
    }
    testing::insert_assets(*cat.pool, rows);
    // Only rows at even positions get a thumbnail, so the listings meet assets with and without
    // one.
    for (std::size_t i = 0; i < rows.size(); i += 2) cat.thumb(rows[i].id, 256, "t/" + rows[i].id + ".webp");
  }
};

// The closure works on the library it was built from and takes nothing else, so steps can be run
// in a plain loop.
struct Step {
  const char* name;
  std::function<void()> run;
};

// Every kind of write, whoever makes it, one after the other on `lib`.
std::vector<Step> every_kind_of_change(Library& lib) {
  // The steps keep references to the library and its pool, so `lib` must outlive the returned
  // vector. Their order matters: each starts from the rows the one before left, and the step that
  // empties the catalog comes after the last use of lib.any(), which needs at least one row.
  auto& pool = *lib.cat.pool;
  return {
      {"trash", [&] { for (int i = 0; i < 40; ++i) exec_sql(pool, "UPDATE assets SET deleted_at = 9 WHERE id = ?1", {lib.any()}); }},
      {"restore", [&] { testing::run_sql(pool, "UPDATE assets SET deleted_at = NULL WHERE rowid % 3 = 0"); }},
      {"capture time changes",
       [&] {
         // The same row may be drawn more than once, so a time set by this step can be changed
         // again by it.
         for (int i = 0; i < 40; ++i)
           exec_sql(pool, "UPDATE assets SET capture_time = ?1 WHERE id = ?2", {std::to_string(lib.time()), lib.any()});
       }},
      {"capture time removed and set", [&] {
         // Rowid 8 loses its time here and, being even, gets 28800000 from the next statement,
         // which is hour 8. Rowid 15 loses it and stays undated, so the step ends with rows that
         // went both ways.
         testing::run_sql(pool, "UPDATE assets SET capture_time = NULL WHERE rowid % 7 = 1");
         testing::run_sql(pool, "UPDATE assets SET capture_time = rowid * 3600000 WHERE capture_time IS NULL AND rowid % 2 = 0");
       }},
      {"trash and move in one update", [&] { testing::run_sql(pool, "UPDATE assets SET deleted_at = 1, capture_time = 0 WHERE rowid % 11 = 2"); }},
      {"same values written again", [&] { testing::run_sql(pool, "UPDATE assets SET capture_time = capture_time, deleted_at = deleted_at"); }},
      {"other columns", [&] { testing::run_sql(pool, "UPDATE assets SET favorite = 1 - favorite, rating = 3 WHERE rowid % 5 = 0"); }},
      {"ratings alone", [&] { testing::run_sql(pool, "UPDATE assets SET rating = 5 WHERE rowid % 4 = 1"); }},
      {"favourite marks alone", [&] { testing::run_sql(pool, "UPDATE assets SET favorite = 1 WHERE rowid % 6 = 1"); }},
      {"stored as real, text and blob", [&] {
         // The added 0.25 keeps the number from being whole, as integer affinity would turn a
         // whole one into an integer. This value, the text and the blob all belong to class 2
         // while their rows are live.
         exec_sql(pool, "UPDATE assets SET capture_time = 1.5e12 + 0.25 WHERE id = ?1", {lib.any()});
         exec_sql(pool, "UPDATE assets SET capture_time = 'soon' WHERE id = ?1", {lib.any()});
         exec_sql(pool, "UPDATE assets SET capture_time = x'00ff' WHERE id = ?1", {lib.any()});
         // Integer affinity makes these integers.
         exec_sql(pool, "UPDATE assets SET capture_time = '1700000000123' WHERE id = ?1", {lib.any()});
         exec_sql(pool, "UPDATE assets SET capture_time = 1600000000000.0 WHERE id = ?1", {lib.any()});
       }},
      {"odd values made plain again", [&] {
         // Takes the rows of class 2 back to class 0: 1234567 ms is second 1234, so they land in
         // hour 0.
         testing::run_sql(pool, "UPDATE assets SET capture_time = 1234567 WHERE typeof(capture_time) NOT IN ('integer', 'null')");
       }},
      {"purge", [&] { for (int i = 0; i < 30; ++i) exec_sql(pool, "DELETE FROM assets WHERE id = ?1", {lib.any()}); }},
      {"insert more", [&] { lib.add(120); }},
      {"insert or replace, same id", [&] {
         // REPLACE drops the old row and inserts a new one, and SQLite fires delete triggers for
         // the dropped row only when recursive_triggers is on. The new row is live even if the old
         // one was in the trash, so the live count either grows by one or moves to another hour.
         for (int i = 0; i < 10; ++i) {
           const std::string id = lib.any();
           exec_sql(pool,
                    "INSERT OR REPLACE INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                    "capture_time, deleted_at) SELECT id, kind, original_path, original_hash, filename, imported_at, "
                    "?2, NULL FROM assets WHERE id = ?1",
                    {id, std::to_string(lib.time())});
         }
       }},
      {"insert or replace over another row's hash", [&] {
         const std::string victim = lib.any();
         // The id and the path are new and only the hash is the victim's, so a row can be
         // displaced here only through the hash, not through the id as in the step before.
         const std::string id = Uuid::new_v4().to_string();
         exec_sql(pool,
                  "INSERT OR REPLACE INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                  "capture_time) SELECT ?2, kind, 'x/' || ?2, original_hash, filename, imported_at, NULL "
                  "FROM assets WHERE id = ?1",
                  {victim, id});
       }},
      {"update or replace", [&] {
         const std::string a = lib.any();
         const std::string b = lib.any();
         // Row `a` takes the hash of `b`, so an UPDATE can make another row vanish. With a equal
         // to b the row would just keep its own hash, and nothing would be displaced.
         if (a != b) exec_sql(pool, "UPDATE OR REPLACE assets SET original_hash = (SELECT original_hash FROM assets WHERE id = ?2) WHERE id = ?1", {a, b});
       }},
      {"ops from a peer", [&] {
         auto conn = pool.acquire();
         ASSERT_TRUE(conn);
         auto tx = library::db::Transaction::immediate(**conn);
         ASSERT_TRUE(tx);
         for (int i = 0; i < 30; ++i) {
           // The id is read through another connection of the pool while this one holds the write
           // transaction. That works because the loop only changes fields: no asset appears or
           // goes before the commit.
           const auto id = *Uuid::parse(lib.any());
           // Even turns trash the asset and odd turns restore it, 15 of each, all within one
           // transaction.
           const auto value = i % 2 == 0 ? oplog::OpValue::deleted_at(1'700'000'000'000) : oplog::OpValue::deleted_at(std::nullopt);
           auto r = oplog::apply::apply_asset_fields(**conn, value, id, 1'700'000'000'000);
           ASSERT_TRUE(r) << r.error().display();
         }
         ASSERT_TRUE(tx->commit());
       }},
      {"rolled back", [&] {
         // There is no commit, so the transaction is undone when `tx` leaves scope. It is declared
         // after `conn` and therefore ends before the connection is given back.
         auto conn = pool.acquire();
         ASSERT_TRUE(conn);
         auto tx = library::db::Transaction::immediate(**conn);
         ASSERT_TRUE(tx);
         ASSERT_TRUE((*conn)->exec("UPDATE assets SET deleted_at = NULL, capture_time = 42"));
         ASSERT_TRUE((*conn)->exec("DELETE FROM assets WHERE rowid % 2 = 0"));
       }},
      {"thumbnail rows added", [&] {
         // A row drawn twice already has its 1024 thumbnail, and OR IGNORE lets the second insert
         // pass without an error.
         for (int i = 0; i < 20; ++i) {
           const std::string id = lib.any();
           exec_sql(pool, "INSERT OR IGNORE INTO thumbs (asset_id, size, path, width, height, generated_at) "
                          "VALUES (?1, 1024, 'big/' || ?1, 20, 16, 0)", {id});
         }
       }},
      {"thumbnail row moved", [&] { testing::run_sql(pool, "UPDATE thumbs SET path = 'moved/' || path WHERE rowid % 5 = 0"); }},
      {"thumbnail row resized", [&] { testing::run_sql(pool, "UPDATE thumbs SET width = width + 1 WHERE rowid % 7 = 0"); }},
      {"thumbnail rows removed", [&] { testing::run_sql(pool, "DELETE FROM thumbs WHERE rowid % 3 = 0"); }},
      {"ids changed", [&] {
         // Ids play no part in the hour counts, so those must stay put while the kept listing
         // follows the new id.
         exec_sql(pool, "UPDATE assets SET id = ?2 WHERE id = ?1", {lib.any(), Uuid::new_v4().to_string()});
       }},
      {"files missing and found", [&] {
         // Leaves rowids such as 4 and 12 missing, while 8 and 16 are marked and then found again.
         testing::run_sql(pool, "UPDATE assets SET missing_since = 5 WHERE rowid % 4 = 0");
         testing::run_sql(pool, "UPDATE assets SET missing_since = NULL WHERE rowid % 8 = 0");
       }},
      {"everything purged", [&] { testing::run_sql(pool, "DELETE FROM assets"); }},
      {"a fresh start", [&] { lib.add(50); }},
  };
}

TEST(CaptureSummary, StaysExactThroughEveryKindOfChange) {
  Library lib;
  auto& pool = *lib.cat.pool;
  lib.add(300);
  // This check also leaves kept listings behind, which the first step then has to bring up to
  // date.
  expect_exact(pool, lib.cat.root, "insert");
  for (const auto& step : every_kind_of_change(lib)) {
    step.run();
    expect_exact(pool, lib.cat.root, step.name);
    if (HasFatalFailure()) return;
  }
}

// The stored hour samples as text, by hour.
std::map<std::int64_t, std::string> stored_hours(library::db::Pool& pool) {
  // quote() writes a blob as a hex literal and text in plain quotes, so two values match only if
  // both type and bytes do.
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT hour, quote(samples) FROM browse_hour_samples");
  EXPECT_TRUE(st);
  std::map<std::int64_t, std::string> out;
  while (*st->step()) out[st->column_int64(0)] = st->column_text(1);
  return out;
}

// The first listing after an open (no listing kept) is the statements' reply.
void expect_first_listings_exact(library::db::Pool& pool, const std::filesystem::path& root, const char* when) {
  SCOPED_TRACE(when);
  for (auto [g, offset] : {std::pair{Granularity::day, 0}, std::pair{Granularity::day, 345},
                           std::pair{Granularity::day, -300}, std::pair{Granularity::month, 60},
                           std::pair{Granularity::year, -720}}) {
    // Repeated for each pair, so that no listing built for an earlier granularity or offset can
    // help the next one.
    buckets::forget_listings();
    auto fast = buckets::with_thumbs(pool, root, g, offset);
    auto ref = buckets::with_thumbs(pool, root, g, offset, Plan::as_written);
    ASSERT_TRUE(fast && ref);
    ASSERT_EQ(**fast, **ref) << "granularity " << static_cast<int>(g) << " offset " << offset;
  }
}

// So it is while the rows of the hours a write touched are gone, and again
// once the open filled them; what the open fills is what a fill from nothing
// gives.
void expect_stored_exact(library::db::Pool& pool, const std::filesystem::path& root, const std::string& step) {
  SCOPED_TRACE(step);
  expect_first_listings_exact(pool, root, "before the open");
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(buckets::fill_hour_samples(pool));
  // A stale row that a write failed to remove would survive the first fill and show up as a
  // difference from the fill of the emptied table.
  const auto filled = stored_hours(pool);
  testing::run_sql(pool, "DELETE FROM browse_hour_samples");
  ASSERT_TRUE(buckets::fill_hour_samples(pool));
  ASSERT_EQ(stored_hours(pool), filled);
  expect_first_listings_exact(pool, root, "after the open");
}

TEST(HourSamples, StayExactThroughEveryKindOfChange) {
  Library lib;
  auto& pool = *lib.cat.pool;
  lib.add(300);
  // Marks of every plain kind, so that samples are not just the newest.
  testing::run_sql(pool, "UPDATE assets SET rating = rowid % 6 WHERE rowid % 9 = 0");
  // Rowid 117 is a multiple of both 9 and 13, so it is a favourite with rating 3 (117 % 6).
  testing::run_sql(pool, "UPDATE assets SET favorite = 1 WHERE rowid % 13 = 0");
  expect_stored_exact(pool, lib.cat.root, "insert");
  for (const auto& step : every_kind_of_change(lib)) {
    // The check before this left the samples fully filled, so each write meets stored rows that it
    // has to invalidate.
    step.run();
    expect_stored_exact(pool, lib.cat.root, step.name);
    if (HasFatalFailure()) return;
  }
}

// Values the stored rows do not hold (marks stored as text or real, ids not
// written canonically) leave their hours to the statements; so does a row
// that is not one the fill wrote.
TEST(HourSamples, UnusualValuesAndRowsAreReadFromTheAssets) {
  Library lib;
  auto& pool = *lib.cat.pool;
  lib.add(200);
  ASSERT_TRUE(buckets::fill_hour_samples(pool));
  for (const char* change : {
           "UPDATE assets SET favorite = '1' WHERE rowid % 5 = 0",
           "UPDATE assets SET rating = 2.5 WHERE rowid % 7 = 0",
           "UPDATE assets SET id = upper(id) WHERE rowid % 11 = 0 AND id NOT IN (SELECT asset_id FROM thumbs)",
       }) {
    // The changes add up. The one that rewrites ids passes over assets with thumbnails, whose
    // thumbs rows refer to the id as it was.
    testing::run_sql(pool, change);
    expect_stored_exact(pool, lib.cat.root, change);
    if (HasFatalFailure()) return;
  }
  for (const char* damage : {
           "UPDATE browse_hour_samples SET samples = x'0100000000' WHERE rowid % 2 = 0",
           "UPDATE browse_hour_samples SET samples = substr(samples, 1, length(samples) - 3) WHERE rowid % 3 = 0",
           "UPDATE browse_hour_samples SET samples = 'text' WHERE rowid % 5 = 0",
       }) {
    // Only the listings are checked here, since expect_stored_exact empties and refills the table
    // and would wipe out the damage. It adds up over the rounds: rowid 6 first gets five bytes and
    // is then cut to two.
    testing::run_sql(pool, damage);
    expect_first_listings_exact(pool, lib.cat.root, damage);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vornelic::query
