// Browsing benchmark: a catalog of N live, undated, trashed, favourite and rated
// assets with one thumbnail row each (and an album of every tenth asset, at most
// 100,000 members, keyed as appends make them), then p50/p95 of every browsing
// query, first with the statements as first written on the catalog of the 20
// migrations alone,
// then with the shipped statements, the browsing indexes, the capture-hour
// summary and the stored hour samples (their creation is timed too). Bucket
// listings are read afresh each run (the first call after an open; the listing
// kept from the run before is dropped untimed), except in the "unchanged" line, which
// times the repeated call that gets the listing kept from the call before, and
// the "after" lines, which time the call that brings the kept listing up to
// date after an untimed change: one favourite mark toggled, or an import of 100
// photos on one day (the one before purged). Prints figures; asserts nothing.
//
//   browse_bench [--assets N] [--runs R] [--folder DIR] [--keep] [--shipped-only] [--only NAME]
//
// Default 100000 assets. --keep leaves the catalog in DIR, and a later run on
// the same DIR reuses it instead of filling again; --shipped-only skips the
// statements as written and --only NAME times only the queries whose name
// holds NAME (for profiling the shipped ones).
//
// Capture times: 20 years from 2005, on 3,000 event days with a few hours of
// photos each (a burst-shaped library), 2 % undated; 2 % trashed, 2 % favourites,
// 1 % rated, 1 % with an edit stack.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/albums/manual.h"
#include "core/albums/page.h"
#include "core/library/catalog_indexes.h"
#include "core/library/db/transaction.h"
#include "core/library/initialize.h"
#include "core/library/migrate.h"
#include "core/query/asset_view.h"
#include "core/query/buckets.h"
#include "core/page/cursor.h"
#include "core/query/memories.h"
#include "core/query/timeline.h"

using namespace vornelic;
using namespace vornelic::library;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "browse_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
void check(const R& r) {
  if (!r) die(r.error().display());
}

std::vector<std::uint8_t> random_hash(std::mt19937_64& rng) {
  std::vector<std::uint8_t> hash(32);
  for (auto& b : hash) b = static_cast<std::uint8_t>(rng());
  return hash;
}

// The row of a photo's 512 thumbnail where the library keeps it.
void add_thumb_row(db::Connection& conn, const std::string& id) {
  auto th = conn.prepare(
      "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, ?2, 512, 384, 0)");
  check(th);
  check(th->bind(1, id).bind(2, ".vornelic/thumbnails/" + id + ".512.webp").run());
}

// The page statements as first written (one OR over the sort keys).
constexpr const char* kCols =
    "a.id, a.kind, a.width, a.height, a.duration_ms, a.capture_time, a.orientation, a.favorite, a.rating, "
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits, a.missing_since IS NOT NULL AS missing";
const std::string kTimelineFirst = std::string("SELECT ") + kCols +
                                   " FROM assets a WHERE a.deleted_at IS NULL "
                                   "ORDER BY a.capture_time IS NULL, a.capture_time DESC, a.id ASC LIMIT ?1";
const std::string kTimelineAfter = std::string("SELECT ") + kCols +
                                   " FROM assets a WHERE a.deleted_at IS NULL AND ( (a.capture_time IS NOT NULL AND "
                                   "a.capture_time < ?1) OR (a.capture_time = ?1 AND a.id > ?2) OR a.capture_time IS NULL ) "
                                   "ORDER BY a.capture_time IS NULL, a.capture_time DESC, a.id ASC LIMIT ?3";
const std::string kRecentsFirst = std::string("SELECT ") + kCols +
                                  ", a.imported_at FROM assets a WHERE a.deleted_at IS NULL "
                                  "ORDER BY a.imported_at DESC, a.id ASC LIMIT ?1";
const std::string kTrashFirst = std::string("SELECT ") + kCols +
                                ", a.deleted_at FROM assets a WHERE a.deleted_at IS NOT NULL "
                                "ORDER BY a.deleted_at DESC, a.id ASC LIMIT ?1";
constexpr const char* kViewAsWritten =
    "SELECT a.id, a.kind, a.original_path, a.filename, a.mime_type, a.size_bytes, a.width, a.height, a.duration_ms, "
    "a.capture_time, a.orientation, a.favorite, a.rating, a.latitude, a.longitude, a.place, a.imported_at, a.deleted_at, "
    "e.json AS exif_json, EXISTS(SELECT 1 FROM thumbs t WHERE t.asset_id = a.id) AS has_thumbs, "
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits, a.missing_since FROM assets a "
    "LEFT JOIN exif e ON e.asset_id = a.id WHERE a.id = ?1";

// The album page after a cursor as first written: one OR over the member order.
const std::string kAlbumAfter = std::string("SELECT ") + kCols +
                                ", m.position AS position, lower(hex(m.asset_hash)) AS hash_hex "
                                "FROM album_members m JOIN assets a ON a.original_hash = m.asset_hash "
                                "WHERE m.album_id = ?1 AND m.present = 1 AND a.deleted_at IS NULL AND (m.position > ?2 OR "
                                "(m.position = ?2 AND lower(hex(m.asset_hash)) > ?3)) "
                                "ORDER BY m.position ASC, m.asset_hash ASC LIMIT ?4";

// Runs a statement to its end with integer or text binds.
void run_sql(db::Pool& pool, const std::string& sql, const std::vector<std::string>& binds) {
  auto conn = pool.acquire();
  check(conn);
  auto st = (*conn)->prepare(sql);
  check(st);
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const auto& b = binds[i];
    const bool number = !b.empty() && (std::isdigit(static_cast<unsigned char>(b[0])) || b[0] == '-') &&
                        b.find('-', 1) == std::string::npos;
    if (number) {
      st->bind(static_cast<int>(i + 1), static_cast<std::int64_t>(std::stoll(b)));
    } else {
      st->bind(static_cast<int>(i + 1), b);
    }
  }
  for (;;) {
    auto row = st->step();
    check(row);
    if (!*row) break;
  }
}

struct Figures {
  double p50 = 0;
  double p95 = 0;
};

// `prepare`, when given, runs untimed before each call of `body`.
Figures time_it(int runs, const std::function<void()>& body, const std::function<void()>& prepare = {}) {
  if (prepare) prepare();
  body();  // warm the page cache
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const auto t = Steady::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

struct Query {
  Query(std::string name, bool bucket, std::function<void()> as_written, std::function<void()> fast)
      : name(std::move(name)), bucket(bucket), as_written(std::move(as_written)), fast(std::move(fast)) {}
  std::string name;
  bool bucket;  // counted in the buckets line
  std::function<void()> as_written;
  std::function<void()> fast;
  std::function<void()> prepare;  // untimed, before each shipped call
  Figures before;
  Figures after;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Budapest", 0);
  tzset();
  long assets = 100'000;
  int runs = 30;
  std::filesystem::path folder;
  bool keep = false;
  bool shipped_only = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    else if (std::strcmp(argv[i], "--shipped-only") == 0) shipped_only = true;
    else if (has_value && std::strcmp(argv[i], "--assets") == 0) assets = std::atol(argv[++i]);
    else if (has_value && std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (has_value && std::strcmp(argv[i], "--folder") == 0) folder = argv[++i];
    else if (has_value && std::strcmp(argv[i], "--only") == 0) only = argv[++i];
    else die(std::string("unknown argument ") + argv[i]);
  }
  if (!folder.empty()) {
    std::filesystem::create_directories(folder);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "browse-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    folder = tmpl;
  }
  const auto root = folder / "library";
  auto opts = initialize::catalog_pool_options(folder / "catalog.db");
  auto opened = db::Pool::open(opts);
  check(opened);
  auto pool = *opened;
  if (auto m = migrate::migrate(*pool); !m) die(m.error().display());

  // Fill.
  std::mt19937_64 rng(7);
  const std::int64_t start_ms = 1'104'537'600'000;  // 2005-01-01
  constexpr std::int64_t kDay = 86'400'000;
  std::vector<std::int64_t> event_days;
  for (int i = 0; i < 3000; ++i) event_days.push_back(start_ms + static_cast<std::int64_t>(rng() % 7300) * kDay);
  std::vector<std::string> ids;
  std::int64_t mid_capture = 0;
  auto t = Steady::now();
  auto scalar = [&](const std::string& sql) {
    auto conn = pool->acquire();
    check(conn);
    auto st = (*conn)->prepare(sql);
    check(st);
    auto v = st->single_int64();
    check(v);
    return *v;
  };
  const std::int64_t existing = scalar("SELECT COUNT(*) FROM assets");
  if (existing > 0) {
    // A kept catalog: the same picks as the fill made.
    assets = existing;
    mid_capture = scalar("SELECT capture_time FROM assets WHERE rowid > " + std::to_string(assets / 2) +
                         " AND capture_time IS NOT NULL ORDER BY rowid LIMIT 1");
    auto conn = pool->acquire();
    check(conn);
    auto st = (*conn)->prepare("SELECT id FROM assets WHERE rowid % 1000 = 1 ORDER BY rowid");
    check(st);
    for (;;) {
      auto row = st->step();
      check(row);
      if (!*row) break;
      ids.push_back(st->column_text(0));
    }
    std::printf("reusing %ld assets\n", assets);
  } else {
    auto conn = pool->acquire();
    check(conn);
    auto tx = db::Transaction::immediate(**conn);
    check(tx);
    for (long i = 0; i < assets; ++i) {
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time, "
          "imported_at, deleted_at, favorite, rating, orientation, mime_type, size_bytes) "
          "VALUES (?1, 'photo', ?2, ?3, ?4, 4032, 3024, ?5, ?6, ?7, ?8, ?9, 1, 'image/jpeg', 3000000)");
      check(st);
      const std::string id = Uuid::new_v4().to_string();
      const std::uint64_t r = rng();
      const auto hash = random_hash(rng);
      const std::int64_t day = event_days[r % event_days.size()];
      const std::int64_t capture = day + 8 * 3'600'000 + static_cast<std::int64_t>((r >> 20) % (10 * 3'600'000));
      const int pct = static_cast<int>((r >> 50) % 100);
      st->bind(1, id).bind(2, "p/" + std::to_string(i) + ".jpg").bind_blob(3, hash).bind(4, std::to_string(i) + ".jpg");
      if (pct < 2) st->bind_null(5); else st->bind(5, capture);
      st->bind(6, capture + static_cast<std::int64_t>(rng() % 1'000'000'000));
      if (pct >= 2 && pct < 4) st->bind(7, capture + 5 * kDay); else st->bind_null(7);
      st->bind(8, std::int64_t{pct >= 4 && pct < 6 ? 1 : 0});
      if (pct == 6) st->bind(9, std::int64_t{4}); else st->bind_null(9);
      check(st->run());
      add_thumb_row(**conn, id);
      if (pct == 7) {
        auto ed = (*conn)->prepare("INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, '{}', 0)");
        check(ed);
        check(ed->bind(1, id).run());
      }
      if (i == assets / 2) mid_capture = capture;
      if (i % 1000 == 0) ids.push_back(id);
    }
    check(tx->commit());
    std::printf("filled %ld assets in %.1f s\n", assets, std::chrono::duration<double>(Steady::now() - t).count());
  }

  // The album: every tenth asset, at most 100,000, appended in rowid order as
  // add_assets would key them. A kept catalog keeps its album.
  const Uuid album_id = Uuid::parse("5d1e0f3a-8b7c-4d2e-9f10-1a2b3c4d5e6f").value();
  std::string album_cursor;
  {
    auto conn = pool->acquire();
    check(conn);
    auto has = (*conn)->prepare("SELECT COUNT(*) FROM album_members WHERE album_id = ?1");
    check(has);
    has->bind(1, album_id.to_string());
    auto members = has->single_int64();
    check(members);
    if (*members == 0) {
      t = Steady::now();
      auto tx = db::Transaction::immediate(**conn);
      check(tx);
      auto hashes = (*conn)->prepare("SELECT original_hash FROM assets WHERE rowid % 10 = 0 ORDER BY rowid LIMIT 100000");
      check(hashes);
      std::array<std::uint8_t, 16> seed{};
      seed[0] = 42;
      std::optional<std::string> last;
      std::vector<std::vector<std::uint8_t>> all;
      for (;;) {
        auto row = hashes->step();
        check(row);
        if (!*row) break;
        all.push_back(hashes->column_blob(0));
      }
      auto album = (*conn)->prepare("INSERT INTO albums (id, name, kind, sort_order, created_at) VALUES (?1, 'bench', 'manual', 0, 0)");
      check(album);
      check(album->bind(1, album_id.to_string()).run());
      for (const auto& h : all) {
        std::string key = albums::manual::position_between(last, std::nullopt, seed);
        auto ins = (*conn)->prepare(
            "INSERT INTO album_members (album_id, asset_hash, present, present_hlc, position) VALUES (?1, ?2, 1, '', ?3)");
        check(ins);
        check(ins->bind(1, album_id.to_string()).bind_blob(2, h).bind(3, key).run());
        last = std::move(key);
      }
      check(tx->commit());
      std::printf("album of %zu members in %.1f s\n", all.size(), std::chrono::duration<double>(Steady::now() - t).count());
    }
    // The cursor of the member in the middle of the album.
    auto mid = (*conn)->prepare(
        "SELECT position || '|' || lower(hex(asset_hash)) FROM album_members WHERE album_id = ?1 "
        "ORDER BY position, asset_hash LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM album_members WHERE album_id = ?1)");
    check(mid);
    mid->bind(1, album_id.to_string());
    auto row = mid->step();
    check(row);
    if (*row) album_cursor = mid->column_text(0);
  }
  const std::string album_key = album_cursor.substr(0, album_cursor.find('|'));
  const std::string album_hash = album_cursor.substr(album_cursor.find('|') + 1);
  auto album_page = [&](std::optional<std::string> cursor) {
    return [&, cursor] { check(albums::page::assets_page(*pool, root, album_id, cursor, std::nullopt)); };
  };

  // A cursor deep in the timeline: the page ending at the middle capture time.
  const Uuid deep_id = Uuid::new_v4();
  const std::string deep_cursor = page::PageCursor::encode(mid_capture, deep_id);
  // The viewer's zone as the commands use it: this machine's rules (Budapest's
  // unless TZ says otherwise), a summer offset for half the year.
  const auto zone = query::calendar::Zone::local();
  const auto mid_date = query::calendar::local_date(mid_capture, zone);
  const std::string month_key = query::calendar::key_of(mid_date, query::calendar::Granularity::month);
  const Uuid view_id = *Uuid::parse(ids[ids.size() / 2]);
  using query::Plan;
  using query::calendar::Granularity;
  using query::timeline::PageKind;
  auto page = [&](PageKind kind, std::optional<std::string> cursor) {
    return [&, kind, cursor] { check(query::timeline::page(*pool, root, kind, cursor, std::nullopt)); };
  };
  // Read afresh each time: the listing an earlier call kept is dropped first
  // (untimed, as after an open nothing is kept to drop).
  auto buckets = [&](Granularity g, Plan plan) {
    return [&, g, plan] { check(query::buckets::with_thumbs(*pool, root, g, zone, plan)); };
  };
  const auto forget = [] { query::buckets::forget_listings(); };
  // The listing kept from the call before, brought up to date after the
  // prepared change (the shipped plan's usual case once the grid is shown).
  auto kept_buckets = [&](Granularity g) {
    return [&, g] { check(query::buckets::with_thumbs(*pool, root, g, zone, Plan::fast)); };
  };
  // The changes: one favourite mark toggled; an import of 100 photos over a
  // few hours of one day (the one before purged, so the catalog stays).
  std::size_t toggled = 0;
  auto toggle_favorite = [&] {
    auto conn = pool->acquire();
    check(conn);
    auto st = (*conn)->prepare("UPDATE assets SET favorite = 1 - favorite WHERE id = ?1");
    check(st);
    check(st->bind(1, ids[toggled++ % ids.size()]).run());
  };
  std::vector<std::string> imported;
  // Not the fill's sequence: a kept catalog already holds its hashes.
  std::mt19937_64 import_rng(std::random_device{}());
  auto purge_imported = [&](db::Connection& conn) {
    for (const auto& id : imported) {
      auto th = conn.prepare("DELETE FROM thumbs WHERE asset_id = ?1");
      check(th);
      check(th->bind(1, id).run());
      auto st = conn.prepare("DELETE FROM assets WHERE id = ?1");
      check(st);
      check(st->bind(1, id).run());
    }
    imported.clear();
  };
  auto import_batch = [&] {
    auto conn = pool->acquire();
    check(conn);
    auto tx = db::Transaction::immediate(**conn);
    check(tx);
    purge_imported(**conn);
    const std::int64_t day = event_days[import_rng() % event_days.size()];
    for (int i = 0; i < 100; ++i) {
      const std::string id = Uuid::new_v4().to_string();
      const auto hash = random_hash(import_rng);
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time, "
          "imported_at, favorite, orientation, mime_type, size_bytes) "
          "VALUES (?1, 'photo', ?2, ?3, ?2, 4032, 3024, ?4, ?4, 0, 1, 'image/jpeg', 3000000)");
      check(st);
      st->bind(1, id).bind(2, "import/" + id + ".jpg").bind_blob(3, hash);
      check(st->bind(4, day + 12 * 3'600'000 + static_cast<std::int64_t>(import_rng() % (3 * 3'600'000))).run());
      add_thumb_row(**conn, id);
      imported.push_back(id);
    }
    check(tx->commit());
  };
  auto in_bucket = [&](Plan plan) {
    return [&, plan] { check(query::assets_in_bucket::list(*pool, Granularity::month, month_key, zone, plan)); };
  };
  auto memories = [&](Plan plan) {
    return [&, plan] {
      check(query::memories::with_thumbs(*pool, root, zone, mid_date.month, mid_date.day, 2030, 1000, plan));
    };
  };
  std::vector<Query> queries = {
      {"timeline first page", false, [&] { run_sql(*pool, kTimelineFirst, {"200"}); }, page(PageKind::timeline, {})},
      {"timeline deep cursor page", false,
       [&] { run_sql(*pool, kTimelineAfter, {std::to_string(mid_capture), deep_id.to_string(), "200"}); },
       page(PageKind::timeline, deep_cursor)},
      {"recents first page", false, [&] { run_sql(*pool, kRecentsFirst, {"200"}); }, page(PageKind::recents, {})},
      {"trash first page", false, [&] { run_sql(*pool, kTrashFirst, {"200"}); }, page(PageKind::trash, {})},
      {"buckets days", true, buckets(Granularity::day, Plan::as_written), buckets(Granularity::day, Plan::fast)},
      {"buckets days, no thumbnails", true, [&] { check(query::buckets::list(*pool, Granularity::day, zone, Plan::as_written)); },
       [&] { check(query::buckets::list(*pool, Granularity::day, zone, Plan::fast)); }},
      {"buckets days, unchanged", true, buckets(Granularity::day, Plan::as_written),
       [&] { check(query::buckets::with_thumbs(*pool, root, Granularity::day, zone, Plan::fast)); }},
      {"buckets days, after a change", true, buckets(Granularity::day, Plan::as_written), kept_buckets(Granularity::day)},
      {"buckets days, after an import", true, buckets(Granularity::day, Plan::as_written), kept_buckets(Granularity::day)},
      {"buckets months", true, buckets(Granularity::month, Plan::as_written), buckets(Granularity::month, Plan::fast)},
      {"buckets years", true, buckets(Granularity::year, Plan::as_written), buckets(Granularity::year, Plan::fast)},
      {"buckets years, after an import", true, buckets(Granularity::year, Plan::as_written), kept_buckets(Granularity::year)},
      {"assets in a month bucket", false, in_bucket(Plan::as_written), in_bucket(Plan::fast)},
      {"on this day", false, memories(Plan::as_written), memories(Plan::fast)},
      {"album first page", false, album_page({}), album_page({})},
      {"album deep cursor page", false,
       [&] {
         // Text binds: a hash in hex may start with digits.
         auto conn = pool->acquire();
         check(conn);
         auto st = (*conn)->prepare(kAlbumAfter);
         check(st);
         st->bind(1, album_id.to_string()).bind(2, album_key).bind(3, album_hash).bind(4, std::int64_t{200});
         for (;;) {
           auto row = st->step();
           check(row);
           if (!*row) break;
         }
       },
       album_page(album_cursor)},
      {"single-asset view", false, [&] { run_sql(*pool, kViewAsWritten, {view_id.to_string()}); },
       [&] { check(query::asset_view::load(root, *pool, view_id)); }},
  };
  for (auto& q : queries) {
    if (q.name.ends_with("after a change")) q.prepare = toggle_favorite;
    if (q.name.ends_with("after an import")) q.prepare = import_batch;
    if (q.name == "buckets days" || q.name == "buckets months" || q.name == "buckets years") q.prepare = forget;
  }
  if (!only.empty()) std::erase_if(queries, [&](const Query& q) { return q.name.find(only) == std::string::npos; });
  const int slow_runs = std::max(3, runs / 6);
  if (!shipped_only) {
    for (auto& q : queries) q.before = time_it(slow_runs, q.as_written);
  }
  t = Steady::now();
  check(catalog_indexes::ensure(*pool));
  std::printf("browsing indexes and summary created in %.1f s\n", std::chrono::duration<double>(Steady::now() - t).count());
  // What every open does next: the hours without stored samples get them.
  t = Steady::now();
  check(query::buckets::fill_hour_samples(*pool));
  std::printf("hour samples filled in %.1f s\n", std::chrono::duration<double>(Steady::now() - t).count());
  for (auto& q : queries) q.after = time_it(runs, q.fast, q.prepare);
  {
    // Leave a kept catalog as it was filled.
    auto conn = pool->acquire();
    check(conn);
    auto tx = db::Transaction::immediate(**conn);
    check(tx);
    purge_imported(**conn);
    for (std::size_t i = 0; i < toggled; ++i) {
      auto st = (*conn)->prepare("UPDATE assets SET favorite = 1 - favorite WHERE id = ?1");
      check(st);
      check(st->bind(1, ids[i % ids.size()]).run());
    }
    check(tx->commit());
  }

  std::printf("\n%-32s %12s %12s %12s %12s %8s\n", "query (assets: " , "as written", "", "shipped", "", "p95");
  std::printf("%-32s %12s %12s %12s %12s %8s\n", std::to_string(assets).c_str(), "p50 ms", "p95 ms", "p50 ms", "p95 ms",
              "ratio");
  double worst_page = 0;
  double worst_bucket = 0;
  for (const auto& q : queries) {
    std::printf("%-32s %12.3f %12.3f %12.3f %12.3f %7.0fx\n", q.name.c_str(), q.before.p50, q.before.p95, q.after.p50,
                q.after.p95, q.before.p95 / std::max(q.after.p95, 1e-6));
    (q.bucket ? worst_bucket : worst_page) = std::max(q.bucket ? worst_bucket : worst_page, q.after.p95);
  }
  std::printf("browse worst page p95 ms: %.3f\n", worst_page);
  std::printf("browse buckets p95 ms: %.3f\n", worst_bucket);
  pool->close();
  if (!keep) std::filesystem::remove_all(folder);
  return 0;
}
