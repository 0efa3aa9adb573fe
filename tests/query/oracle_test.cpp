// The shipped browsing statements against the statements as first written, on
// catalogs of a few thousand random assets: capture times around local midnight
// in several viewer offsets, before 1970 and around 0, ties, undated, trashed,
// favourites and ratings of every stored shape.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/query/asset_mutations.h"
#include "core/query/buckets.h"
#include "core/page/cursor.h"
#include "core/query/memories.h"
#include "core/query/timeline.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {

using page::PageCursor;
namespace {

using calendar::Granularity;
using testing::BrowseCatalog;
using timeline::PageKind;

// Offsets are minutes east of UTC. 330 and 345 put local midnight inside a UTC hour, 840 and -720
// are the far ends. The generator and the queries share this list, so the edge times it makes are
// edges for some offset asked about.
constexpr std::int32_t kOffsets[] = {0, 60, -60, -300, 330, 345, 840, -720};

// The page statements as first written: one OR over the sort keys.
constexpr const char* kTimelineFirst =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NULL "
    "ORDER BY a.capture_time IS NULL, a.capture_time DESC, a.id ASC LIMIT ?1";
// `capture_time IS NULL` is 0 for dated rows and 1 for undated ones, so undated rows sort last.
// After a dated cursor they are all still to come, which is why the bare IS NULL branch belongs in
// the OR.
constexpr const char* kTimelineAfter =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NULL AND ( (a.capture_time IS NOT NULL AND a.capture_time < ?1) "
    "OR (a.capture_time = ?1 AND a.id > ?2) OR a.capture_time IS NULL ) "
    "ORDER BY a.capture_time IS NULL, a.capture_time DESC, a.id ASC LIMIT ?3";
// After an undated cursor no dated row can follow, so the id alone decides the position.
constexpr const char* kTimelineUndated =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NULL AND a.capture_time IS NULL AND a.id > ?1 "
    "ORDER BY a.id ASC LIMIT ?2";
constexpr const char* kRecentsFirst =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NULL ORDER BY a.imported_at DESC, a.id ASC LIMIT ?1";
constexpr const char* kRecentsAfter =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NULL AND ((a.imported_at < ?1) OR (a.imported_at = ?1 AND a.id > ?2)) "
    "ORDER BY a.imported_at DESC, a.id ASC LIMIT ?3";
// Same shape as recents, but keyed on deleted_at and limited to the rows the other two listings
// leave out.
constexpr const char* kTrashFirst =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NOT NULL ORDER BY a.deleted_at DESC, a.id ASC LIMIT ?1";
constexpr const char* kTrashAfter =
    "SELECT a.id FROM assets a WHERE a.deleted_at IS NOT NULL AND ((a.deleted_at < ?1) OR (a.deleted_at = ?1 AND a.id > ?2)) "
    "ORDER BY a.deleted_at DESC, a.id ASC LIMIT ?3";

// Runs one reference statement and returns its first column in statement order. Failures are
// reported with EXPECT because ASSERT needs a function that returns void.
std::vector<std::string> run_ids(library::db::Pool& pool, const char* sql,
                                 const std::vector<std::variant<std::int64_t, std::string>>& binds) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().display();
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers parameters from 1, so binds[0] goes to ?1. A parameter named twice in the
    // text, as ?1 is in the After statements, is bound once.
    std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, binds[i]);
  }
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row);
    // Leaves on a failed step as well as after the last row; otherwise an error would loop
    // forever.
    if (!row || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// The reference page after a decoded cursor (none: the first page).
std::vector<std::string> reference_page(library::db::Pool& pool, PageKind kind, const std::optional<std::string>& cursor,
                                        std::int64_t limit) {
  if (kind == PageKind::timeline) {
    if (!cursor) return run_ids(pool, kTimelineFirst, {limit});
    // The cursor goes through the program's own decoder, so the reference checks the statements
    // and not the cursor encoding. The row count in the paging test covers a cursor that names the
    // wrong place.
    auto c = *PageCursor::decode(*cursor);
    // No sort value means the last page ended on an undated row. kTimelineAfter would not do here:
    // its IS NULL branch ignores the id and would start the undated rows over again.
    if (!c.sort_value) return run_ids(pool, kTimelineUndated, {c.id.to_string(), limit});
    return run_ids(pool, kTimelineAfter, {*c.sort_value, c.id.to_string(), limit});
  }
  // Recents and trash share one cursor form, whose sort value is not optional; just the column it
  // is compared with differs.
  const bool recents = kind == PageKind::recents;
  if (!cursor) return run_ids(pool, recents ? kRecentsFirst : kTrashFirst, {limit});
  auto c = *page::assets_page_deleted::decode_cursor(*cursor);
  return run_ids(pool, recents ? kRecentsAfter : kTrashAfter, {c.sort_value, c.id.to_string(), limit});
}

// A catalog filled from one seed. ids follows insertion order, while times skips undated rows, so
// the same index in the two vectors need not mean the same asset.
struct RandomLibrary {
  BrowseCatalog cat;
  std::vector<std::int64_t> times;  // capture times used, for ties and cursors
  std::vector<std::string> ids;

  explicit RandomLibrary(unsigned seed, int n = 3000) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    // Both ends are included. The remainder is taken unsigned and cast back before lo is added, so
    // negative bounds work: range(-5, 5) draws 0 to 10 and gives -5 to 5.
    auto range = [&](std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(rng() % (hi - lo + 1)); };
    constexpr std::int64_t kDay = 86'400'000;
    std::vector<testing::AssetRow> rows;
    for (int i = 0; i < n; ++i) {
      auto r = cat.row();
      // One roll picks the kind of capture time by running totals: 8% undated, 10% ties, 6% around
      // 0, 10% for 1900 to 1970, 6% for 1600 to 2100, and the remaining 60% near a midnight. A tie
      // rolled before any time exists falls through to the times around 0.
      const int shape = static_cast<int>(rng() % 100);
      if (shape < 8) {
        r.capture_time.reset();
      } else if (shape < 18 && !times.empty()) {
        r.capture_time = times[rng() % times.size()];  // a tie
      } else if (shape < 24) {
        // Integer division rounds toward 0, so -1 ms and 1 ms both divide to day 0, although -1 ms
        // belongs to 1969-12-31. A statement that forgets to round down goes wrong here.
        r.capture_time = range(-5'000, 5'000);  // around 0: truncating division
      } else if (shape < 34) {
        r.capture_time = range(-2'208'988'800'000, 0);  // 1900..1970
      } else if (shape < 40) {
        r.capture_time = range(-11'676'096'000'000, 4'102'444'800'000);  // 1600..2100
      } else {
        // Within a few minutes of some viewer's midnight in 2015..2025.
        const std::int64_t day = range(16'436, 20'089) * kDay;
        const std::int32_t off = kOffsets[rng() % std::size(kOffsets)];
        // Local midnight in UTC is the day's start less the offset. For 345 that is 20'700'000 ms
        // earlier, 18:15 UTC the day before; the last term then moves up to three minutes to
        // either side, so neighbouring rows fall in different local days.
        r.capture_time = day - off * 60'000ll + range(-180'000, 180'000);
      }
      // Ties are added again, so a time already shared is more likely to be drawn once more and
      // larger groups of equal times build up.
      if (r.capture_time) times.push_back(*r.capture_time);
      // About 3000 rows over 401 values gives seven or eight per value, so page ends often fall
      // inside a tie and the id has to break it.
      r.imported_at = range(0, 400);  // many ties
      if (pick(12)) r.deleted_at = range(0, 300);
      // Stored favourites are 80% 0, 10% 1, 4% NULL, 3% 2 and 3% -1, so a statement that tests for
      // exactly 1 can be told from one that tests for non-zero.
      const int fav = static_cast<int>(rng() % 100);
      r.favorite = fav < 80 ? std::optional<std::int64_t>(0)
                   : fav < 90 ? std::optional<std::int64_t>(1)
                   : fav < 94 ? std::optional<std::int64_t>()
                   : fav < 97 ? std::optional<std::int64_t>(2)
                              : std::optional<std::int64_t>(-1);
      if (pick(15)) r.rating = range(-1, 5);
      if (pick(5)) r.missing_since = 7;
      rows.push_back(r);
      ids.push_back(r.id);
    }
    testing::insert_assets(*cat.pool, rows);
    // Every ninth asset gets an edit and every fourth a thumbnail, so some have both, some one and
    // many neither. Both calls take ids that are already in the catalog.
    for (std::size_t i = 0; i < ids.size(); i += 9) cat.edit(ids[i]);
    for (std::size_t i = 0; i < ids.size(); i += 4) cat.thumb(ids[i], 512, "t/" + ids[i] + ".webp");
  }
};

// Joins the sample ids in bucket order. The thumbnail lookup over the reference's samples is what
// with_thumbs has to return.
std::vector<Uuid> samples(const std::vector<Bucket>& list) {
  std::vector<Uuid> out;
  for (const auto& b : list) out.insert(out.end(), b.sample_asset_ids.begin(), b.sample_asset_ids.end());
  return out;
}

// The parameter is the seed for the library, and for the extra random draws in the tests that make
// them.
class Oracle : public ::testing::TestWithParam<unsigned> {};

TEST_P(Oracle, BucketsAndTheirAssets) {
  RandomLibrary lib(GetParam());
  for (auto g : {Granularity::year, Granularity::month, Granularity::day}) {
    for (std::int32_t offset : kOffsets) {
      SCOPED_TRACE(std::to_string(static_cast<int>(g)) + " offset " + std::to_string(offset));
      auto fast = buckets::list(*lib.cat.pool, g, offset, Plan::fast);
      auto ref = buckets::list(*lib.cat.pool, g, offset, Plan::as_written);
      ASSERT_TRUE(fast && ref);
      ASSERT_EQ(*fast, *ref);
      auto with_thumbs = buckets::with_thumbs(*lib.cat.pool, lib.cat.root, g, offset, Plan::fast);
      ASSERT_TRUE(with_thumbs);
      ASSERT_EQ((*with_thumbs)->buckets, *ref);
      // Equality of the whole map catches thumbnails of assets that are not samples as well as
      // missing ones.
      ASSERT_EQ((*with_thumbs)->thumbs, *page::thumbs::thumbs_for_assets(*lib.cat.pool, lib.cat.root, samples(*ref)));
      std::vector<std::string> keys;
      for (const auto& b : *ref) keys.push_back(b.key);
      // Keys that may match no bucket: shapes of another granularity, a day and a month that do
      // not exist, a letter among the digits, a missing zero, and the ends of the four-digit
      // years. Both plans must treat them alike.
      keys.insert(keys.end(), {"2020", "2020-02", "2020-02-30", "2020-13", "20x0", "2020-1-01", "9999-12-31", "0000"});
      // Every tenth key and the odd ones: the reference formats every row per key.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // The 8 is the number of odd keys appended above and must change with that list. With 100
        // keys, indexes 92 to 99 are always run, and below that 0, 10, 20 up to 90.
        if (i % 10 != 0 && i + 8 < keys.size()) continue;
        const auto& key = keys[i];
        auto f = assets_in_bucket::list(*lib.cat.pool, g, key, offset, Plan::fast);
        auto r = assets_in_bucket::list(*lib.cat.pool, g, key, offset, Plan::as_written);
        ASSERT_TRUE(f && r);
        ASSERT_EQ(*f, *r) << key;
      }
      for (const auto& b : *ref) {
        if (b.key.empty() || b.key.size() % 3 != 1) continue;  // just the years: cheap spot check
        // The plan argument is left to its default here, and the count shown for a bucket must be
        // the number of assets that opening it gives.
        ASSERT_EQ(assets_in_bucket::list(*lib.cat.pool, g, b.key, offset)->size(), b.count);
      }
    }
  }
}

// A listing kept from the call before is brought up to date after every kind
// of write (each round mixes them, some through the program's own writers):
// it equals the reference statement and the thumbnail rows of its samples,
// and it was updated, not read afresh.
TEST_P(Oracle, KeptBucketsThroughMixedWrites) {
  RandomLibrary lib(GetParam(), 1500);
  auto& pool = *lib.cat.pool;
  // A different seed from the library's, so the writes do not replay the draws that built the
  // rows.
  std::mt19937_64 rng(GetParam() * 7919);
  // Purged ids stay in lib.ids, so a write through any() may match no row. That must leave the
  // listing right too.
  auto any = [&] { return lib.ids[rng() % lib.ids.size()]; };  // perhaps purged already
  // Picks a row present in the table now, for writes that need one. The table must not be empty,
  // since the count is the divisor; at most 84 purges against 1500 rows keep it filled.
  auto existing = [&] {
    auto conn = pool.acquire();
    auto st = (*conn)->prepare("SELECT id FROM assets ORDER BY rowid LIMIT 1 OFFSET ?1");
    st->bind(1, static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(
                                                        testing::count_of(pool, "SELECT COUNT(*) FROM assets"))));
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  };
  auto near = [&] {
    // Ties, and a few minutes from some viewer's midnight.
    const std::int64_t t = lib.times[rng() % lib.times.size()];
    // One draw in three repeats a stored time exactly. Otherwise the time is cut to the hour and
    // moved by up to five minutes: 7'300'000 becomes 7'200'000 and ends between 6'900'000 and
    // 7'499'999, on either side of the hour.
    return rng() % 3 == 0 ? t : t - t % 3'600'000 + static_cast<std::int64_t>(rng() % 600'000) - 300'000;
  };
  using Write = std::function<void()>;
  const std::vector<std::pair<const char*, Write>> writes = {
      {"import", [&] {
         std::vector<testing::AssetRow> rows;
         // The bound is drawn anew on each pass, so a batch has at least one row and at most six,
         // and long batches are rare.
         for (int i = 0; i < 1 + static_cast<int>(rng() % 6); ++i) {
           auto r = lib.cat.row();
           if (rng() % 6 != 0) r.capture_time = near();
           if (rng() % 5 == 0) r.favorite = 1;
           if (rng() % 5 == 0) r.rating = static_cast<std::int64_t>(rng() % 6);
           rows.push_back(r);
         }
         testing::insert_assets(pool, rows);
         // Thumbnails are written after the assets, in statements of their own, and the new ids
         // join lib.ids so later writes can hit them.
         for (const auto& r : rows) {
           if (rng() % 3 != 0) lib.cat.thumb(r.id, 512, "t/" + r.id + ".webp");
           lib.ids.push_back(r.id);
         }
       }},
      {"trash", [&] { testing::exec_sql(pool, "UPDATE assets SET deleted_at = 77 WHERE id = ?1", {any()}); }},
      {"restore", [&] { testing::exec_sql(pool, "UPDATE assets SET deleted_at = NULL WHERE id = ?1", {any()}); }},
      {"purge", [&] {
         auto conn = pool.acquire();
         ASSERT_TRUE(conn);
         auto tx = library::db::Transaction::immediate(**conn);
         ASSERT_TRUE(tx);
         // Takes existing() so that a row really goes. The purge runs on the connection that holds
         // the transaction and counts once that commits.
         ASSERT_TRUE(asset_mutations::purge_rows(**conn, existing()));
         ASSERT_TRUE(tx->commit());
       }},
      {"favourite and rating", [&] {
         const char* values[] = {"0", "1", "2", "-1"};
         // Each any() draws its own id, so the three updates usually touch three different assets.
         testing::exec_sql(pool, "UPDATE assets SET favorite = ?2 WHERE id = ?1", {any(), values[rng() % 4]});
         testing::exec_sql(pool, "UPDATE assets SET rating = ?2 WHERE id = ?1", {any(), std::to_string(rng() % 7)});
         testing::exec_sql(pool, "UPDATE assets SET rating = NULL WHERE id = ?1", {any()});
       }},
      {"capture time edited", [&] {
         testing::exec_sql(pool, "UPDATE assets SET capture_time = ?2 WHERE id = ?1", {any(), std::to_string(near())});
         // Dropping the time moves the asset out of its dated bucket, so both the old and the new
         // place have to be brought up to date.
         testing::exec_sql(pool, "UPDATE assets SET capture_time = NULL WHERE id = ?1", {any()});
       }},
      {"ops from a peer", [&] {
         auto conn = pool.acquire();
         ASSERT_TRUE(conn);
         auto tx = library::db::Transaction::immediate(**conn);
         ASSERT_TRUE(tx);
         const oplog::OpValue values[] = {oplog::OpValue::favorite(true), oplog::OpValue::favorite(false),
                                          oplog::OpValue::rating(4), oplog::OpValue::rating(std::nullopt),
                                          oplog::OpValue::deleted_at(1'700'000'000'000),
                                          oplog::OpValue::deleted_at(std::nullopt)};
         for (int i = 0; i < 4; ++i) {
           // Four ops go into one transaction, and several may hit the same asset. The nullopt
           // values clear a rating or take an asset out of the trash.
           auto r = oplog::apply::apply_asset_fields(**conn, values[rng() % std::size(values)], *Uuid::parse(existing()),
                                                     1'700'000'000'000);
           ASSERT_TRUE(r) << r.error().display();
         }
         ASSERT_TRUE(tx->commit());
       }},
      {"replaced row", [&] {
         // REPLACE removes the old row and inserts one with the same id and a new time. SQLite
         // runs delete triggers for a row removed this way only when recursive triggers are on, so
         // the old time is easy to miss.
         testing::exec_sql(pool,
                           "INSERT OR REPLACE INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                           "capture_time, favorite) SELECT id, kind, original_path, original_hash, filename, imported_at, "
                           "?2, 1 FROM assets WHERE id = ?1",
                           {any(), std::to_string(near())});
       }},
      {"thumbnail rows", [&] {
         // OR IGNORE keeps a 1024 row that is already there. These three writes leave the assets
         // table alone, so the buckets stay equal and just the thumbnails returned with them can
         // change.
         testing::exec_sql(pool, "INSERT OR IGNORE INTO thumbs (asset_id, size, path, width, height, generated_at) "
                                 "VALUES (?1, 1024, 'big/' || ?1, 20, 16, 0)", {any()});
         testing::exec_sql(pool, "UPDATE thumbs SET path = 'moved/' || path WHERE asset_id = ?1", {any()});
         testing::exec_sql(pool, "DELETE FROM thumbs WHERE asset_id = ?1", {any()});
       }},
      {"columns the buckets do not show", [&] {
         testing::exec_sql(pool, "UPDATE assets SET width = 99, imported_at = 5 WHERE id = ?1", {any()});
       }},
  };
  // Four listings are kept side by side and each must follow the same writes. 345 is the hard one,
  // as its days begin at 18:15 UTC, partway through an hour.
  const std::pair<Granularity, std::int32_t> views[] = {
      {Granularity::day, 0}, {Granularity::day, 345}, {Granularity::month, -300}, {Granularity::year, 840}};
  // Set once any call reports an update. Without it the test could pass with listings that were
  // never brought up to date.
  bool updated = false;
  auto expect_current = [&](const std::string& step, bool fresh_allowed) {
    SCOPED_TRACE(step);
    for (auto [g, offset] : views) {
      SCOPED_TRACE(std::to_string(static_cast<int>(g)) + " offset " + std::to_string(offset));
      buckets::Listed how{};
      auto kept = buckets::with_thumbs(pool, lib.cat.root, g, offset, Plan::fast, &how);
      auto ref = buckets::list(pool, g, offset, Plan::as_written);
      ASSERT_TRUE(kept && ref);
      ASSERT_EQ((*kept)->buckets, *ref);
      ASSERT_EQ((*kept)->thumbs, *page::thumbs::thumbs_for_assets(pool, lib.cat.root, samples(*ref)));
      // Equal results alone would also come from reading everything again, so after ordinary
      // writes the way the listing was obtained is checked too.
      if (!fresh_allowed) {
        ASSERT_NE(how, buckets::Listed::afresh);
      }
      updated |= how == buckets::Listed::updated;
    }
  };
  // The next call reads afresh, and right.
  auto expect_afresh = [&] {
    for (auto [g, offset] : views) {
      buckets::Listed how{};
      auto kept = buckets::with_thumbs(pool, lib.cat.root, g, offset, Plan::fast, &how);
      ASSERT_TRUE(kept);
      EXPECT_EQ(how, buckets::Listed::afresh);
      EXPECT_EQ((*kept)->buckets, *buckets::list(pool, g, offset, Plan::as_written));
    }
  };
  // Listings kept by a test that ran earlier in this process must not serve the first call.
  buckets::forget_listings();
  expect_current("first listing", true);
  for (int round = 0; round < 12; ++round) {
    // A single write, then a mixed batch of several.
    const auto& [name, write] = writes[rng() % writes.size()];
    // One write between two checks ties a failure to a single kind of change; the batch after it
    // makes changes pile up before the next call.
    write();
    expect_current(std::string("round ") + std::to_string(round) + ": " + name, false);
    std::string batch;
    for (int i = 0; i < 6; ++i) {
      const auto& [n, w] = writes[rng() % writes.size()];
      w();
      batch += std::string(n) + ", ";
    }
    expect_current(std::string("round ") + std::to_string(round) + ": " + batch, false);
    // A failed ASSERT inside a lambda leaves just that lambda, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(updated);
  // A new open starts a new epoch: whatever was written before it, the next
  // call reads afresh.
  testing::run_sql(pool, "DROP TRIGGER browse_changed_hours_assets_update");
  // With the trigger gone this change is not recorded by it, so a listing updated from recorded
  // changes would be stale. Favourites 0 and 1 swap, 2 becomes -1 and back, and NULL stays NULL.
  testing::run_sql(pool, "UPDATE assets SET favorite = 1 - favorite WHERE rowid % 5 = 0");
  ASSERT_TRUE(library::catalog_indexes::ensure(pool));
  expect_afresh();
  if (HasFatalFailure()) return;
  // Unlike expect_afresh, this also compares the thumbnails.
  expect_current("after the open", true);
  // Passes only if updates are being recorded again after the dropped trigger.
  testing::run_sql(pool, "UPDATE assets SET favorite = 1 - favorite WHERE rowid % 7 = 0");
  expect_current("a change after the open", false);

  // Changes the kept listing is not brought up to date through: read afresh,
  // and still right.
  const std::pair<const char*, std::function<void()>> afresh[] = {
      {"a capture time stored as text", [&] {
         // existing() is needed here: an update that matched no row would give no reason to read
         // afresh.
         testing::exec_sql(pool, "UPDATE assets SET capture_time = 'soon' WHERE id = ?1", {existing()});
       }},
      {"the text made a number again", [&] {
         testing::run_sql(pool, "UPDATE assets SET capture_time = 1234567 WHERE typeof(capture_time) = 'text'");
       }},
      {"more changed hours than are worth reading one by one", [&] {
         std::vector<testing::AssetRow> rows;
         for (int i = 0; i < 4200; ++i) {
           auto r = lib.cat.row();
           // The times are an hour apart, so 4200 rows touch 4200 different hours, 175 days in
           // all.
           r.capture_time = 1'500'000'000'000 + i * 3'600'000ll;
           rows.push_back(r);
         }
         testing::insert_assets(pool, rows);
       }},
  };
  // The order matters, since the second write looks for the text value the first one left.
  for (const auto& [name, write] : afresh) {
    SCOPED_TRACE(name);
    write();
    expect_afresh();
    if (HasFatalFailure()) return;
  }
}

TEST_P(Oracle, OnThisDay) {
  RandomLibrary lib(GetParam());
  struct Day {
    unsigned month, day;
  };
  // Covers both ends of the year, the leap day with the day after it, and 30 February, which no
  // asset can have.
  std::vector<Day> days = {{1, 1}, {12, 31}, {2, 29}, {2, 30}, {3, 1}, {6, 15}};
  for (std::size_t i = 0; i < 6; ++i) {
    // Six more days come from stored times at indexes 0, 97, 194 and so on, so some of the days
    // asked about do have assets.
    const auto d = calendar::local_date(lib.times[i * 97 % lib.times.size()], 0);
    days.push_back({d.month, d.day});
  }
  for (std::int32_t offset : kOffsets) {
    for (const auto& d : days) {
      for (std::int32_t before : {2100, 2021, 1970, 1600, -5}) {
        // A limit of 3 cuts the list short, so the two plans must agree on order and ties and not
        // just on the set of rows.
        for (std::uint32_t limit : {1000u, 3u}) {
          SCOPED_TRACE(fmt::format("{:02}-{:02} offset {} before {} limit {}", d.month, d.day, offset, before, limit));
          auto f = memories::on_this_day(*lib.cat.pool, offset, d.month, d.day, before, limit, Plan::fast);
          auto r = memories::on_this_day(*lib.cat.pool, offset, d.month, d.day, before, limit, Plan::as_written);
          ASSERT_TRUE(f && r);
          ASSERT_EQ(f->rows, r->rows);
          ASSERT_EQ(f->capture_year_by_id, r->capture_year_by_id);
          // The thumbnail form is compared for one year and limit per day and offset, 96 times a
          // seed. It is compared as JSON text, so the order of members and rows counts too.
          if (limit != 1000 || before != 2100) continue;
          auto fw = memories::with_thumbs(*lib.cat.pool, lib.cat.root, offset, d.month, d.day, before, limit, Plan::fast);
          ASSERT_TRUE(fw);
          ASSERT_EQ(fw->to_json().dump(),
                    memories::with_thumbs(*lib.cat.pool, lib.cat.root, offset, d.month, d.day, before, limit,
                                          Plan::as_written)->to_json().dump());
        }
      }
    }
  }
}

TEST_P(Oracle, PagesFromEveryKindOfCursor) {
  RandomLibrary lib(GetParam());
  auto& pool = *lib.cat.pool;
  for (auto kind : {PageKind::timeline, PageKind::recents, PageKind::trash}) {
    for (std::uint32_t limit : {1u, 37u, 1000u}) {
      std::optional<std::string> cursor;
      std::size_t seen = 0;
      // With a limit of 1 each row becomes a cursor, and 4000 passes are more than the 3000 rows
      // need. A cursor that never moves on ends the loop instead of hanging it, and the count
      // below then fails.
      for (int guard = 0; guard < 4000; ++guard) {
        auto page = timeline::page(pool, lib.cat.root, kind, cursor, limit);
        ASSERT_TRUE(page) << page.error().display();
        std::vector<std::string> ids;
        for (const auto& row : page->rows) ids.push_back(row.id.to_string());
        ASSERT_EQ(ids, reference_page(pool, kind, cursor, limit));
        seen += ids.size();
        if (!page->next_cursor) break;
        cursor = page->next_cursor;
      }
      const char* count_sql = kind == PageKind::trash ? "SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL"
                                                      : "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL";
      // Page and reference start from the same cursor, so they would agree even if that cursor
      // named the wrong row. The total shows rows skipped or repeated between pages.
      EXPECT_EQ(seen, static_cast<std::size_t>(testing::count_of(pool, count_sql)));
    }
  }
  // Cursors at positions no page ended on: stored times with other ids, trashed
  // rows' ids, times between rows, the extremes.
  std::mt19937_64 rng(GetParam());
  for (int i = 0; i < 300; ++i) {
    // Every third id is new and in no row, so the id comparison has to work without finding the
    // cursor's asset.
    const std::string id = i % 3 == 0 ? Uuid::new_v4().to_string() : lib.ids[rng() % lib.ids.size()];
    // Moves a stored time by -1, 0 or 1 ms, landing on a tie or just beside it. Every fiftieth
    // pass uses an extreme instead: the minimum at 0, 100 and 200, the maximum at 50, 150 and 250.
    std::int64_t t = lib.times[rng() % lib.times.size()] + static_cast<std::int64_t>(rng() % 3) - 1;
    if (i % 50 == 0) t = i % 100 == 0 ? INT64_MIN : INT64_MAX;
    // Covers nearly the whole range of import times. Trash times stop at 300, so a larger value
    // stands before the first trashed row.
    const std::int64_t small = static_cast<std::int64_t>(rng() % 400);
    for (auto [kind, cursor] : {std::pair{PageKind::timeline, PageCursor::encode(t, *Uuid::parse(id))},
                                std::pair{PageKind::timeline, PageCursor::encode(std::nullopt, *Uuid::parse(id))},
                                std::pair{PageKind::recents, page::assets_page_deleted::encode_cursor(small, *Uuid::parse(id))},
                                std::pair{PageKind::trash, page::assets_page_deleted::encode_cursor(small, *Uuid::parse(id))}}) {
      auto page = timeline::page(pool, lib.cat.root, kind, cursor, 25);
      ASSERT_TRUE(page);
      std::vector<std::string> ids;
      for (const auto& row : page->rows) ids.push_back(row.id.to_string());
      ASSERT_EQ(ids, reference_page(pool, kind, cursor, 25)) << cursor;
    }
  }
}

// Each test runs once per seed on a library of its own; a failure names the seed that repeats its
// random draws.
INSTANTIATE_TEST_SUITE_P(Seeds, Oracle, ::testing::Values(1u, 2u, 3u));

// A capture time outside the years the calendar arithmetic covers sends the
// date queries to the statements as written, with the same answers.
TEST(OracleFallback, FarCaptureTimes) {
  // One far time is enough to affect the whole catalog, so the 400 ordinary rows check that their
  // answers survive the fallback as well.
  RandomLibrary lib(9, 400);
  lib.cat.dated(-62'200'000'000'000);  // before year 1
  lib.cat.dated(253'402'300'799'000);  // 9999-12-31
  for (auto g : {Granularity::year, Granularity::day}) {
    auto fast = buckets::list(*lib.cat.pool, g, 0, Plan::fast);
    auto ref = buckets::list(*lib.cat.pool, g, 0, Plan::as_written);
    ASSERT_TRUE(fast && ref);
    EXPECT_EQ(*fast, *ref);
  }
  // 31 December is the day of the row added at the end of 9999, and 10000 is the year after it.
  auto f = memories::on_this_day(*lib.cat.pool, 0, 12, 31, 10000, 1000, Plan::fast);
  auto r = memories::on_this_day(*lib.cat.pool, 0, 12, 31, 10000, 1000, Plan::as_written);
  ASSERT_TRUE(f && r);
  EXPECT_EQ(f->rows, r->rows);
}

}  // namespace
}  // namespace vornelic::query
