/*
 * Writes asset and thumbnail rows straight into a catalog and runs small parameterised statements
 * for tests. Single and bulk inserts share insert_on, which works on a connection the caller
 * already holds, so a bulk insert can wrap its rows in one transaction. The void helpers stop at a
 * failed ASSERT, while query_int records the failure and returns a value.
 */
#include "tests/support/catalog_rows.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"

namespace vornelic::testing {

namespace {
// The placeholders are numbered, so bind order is free but each number must match its column. Note
// that imported_at is ?13 although it stands ninth in the column list, between ?8 and ?9; a new
// column needs a new number in both places.
void insert_on(library::db::Connection& conn, const AssetRow& row) {
  auto st = conn.prepare(
      "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, duration_ms, "
      "imported_at, deleted_at, mime_type, face_scan_status, media_type_scan_status, capture_time, favorite, rating, "
      "orientation, size_bytes, missing_since) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?13, ?9, ?10, ?11, ?12, ?14, ?15, ?16, ?17, ?18, ?19)");
  ASSERT_TRUE(st) << st.error().message;
  st->bind(1, row.id).bind(2, row.kind).bind(3, row.original_path).bind_blob(4, row.hash.bytes).bind(5, row.filename);
  st->bind(6, row.width).bind(7, row.height).bind(8, row.duration_ms).bind(9, row.deleted_at).bind(10, row.mime_type);
  st->bind(11, row.face_scan_status).bind(12, row.media_type_scan_status).bind(13, row.imported_at);
  st->bind(14, row.capture_time).bind(15, row.favorite).bind(16, row.rating).bind(17, row.orientation);
  st->bind(18, row.size_bytes).bind(19, row.missing_since);
  auto r = st->run();
  ASSERT_TRUE(r) << r.error().message;
}
}  // namespace

void insert_asset(library::db::Pool& pool, const AssetRow& row) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  insert_on(**conn, row);
}

void insert_assets(library::db::Pool& pool, const std::vector<AssetRow>& rows) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  auto tx = library::db::Transaction::immediate(**conn);
  ASSERT_TRUE(tx);
  // A failed ASSERT inside insert_on returns only from insert_on. The loop goes on with the next
  // row and the commit below is still reached, with the test already marked as failed.
  for (const auto& row : rows) insert_on(**conn, row);
  ASSERT_TRUE(tx->commit());
}

namespace {
void bind_all(library::db::Statement& st, const std::vector<std::optional<std::string>>& args) {
  // SQLite counts parameters from 1, so args[0] becomes ?1.
  for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
}
}  // namespace

void exec_sql(library::db::Pool& pool, const std::string& sql, const std::vector<std::optional<std::string>>& args) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare(sql);
  ASSERT_TRUE(st) << st.error().message;
  bind_all(*st, args);
  auto r = st->run();
  ASSERT_TRUE(r) << r.error().message;
}

// The stored path is relative to the root and derived from the content hash, so rows with equal
// hashes get the same path. Each row is its own statement outside any shared transaction; if a
// path cannot be made relative, the call stops and the earlier rows stay.
void insert_thumb_rows(library::db::Pool& pool, const std::filesystem::path& root, std::span<const AssetRow> rows,
                       std::int64_t height) {
  for (const auto& r : rows) {
    auto rel = library::library_relative_path(root, library::thumbnail_path(root, r.hash, 512));
    ASSERT_TRUE(rel) << r.id;
    // The height is passed as text because exec_sql takes only text parameters.
    exec_sql(pool, "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, ?2, 512, ?3, 0)",
             {r.id, *rel, std::to_string(height)});
  }
}

std::int64_t query_int(library::db::Pool& pool, const std::string& sql,
                       const std::vector<std::optional<std::string>>& args) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  // EXPECT does not return, and ASSERT cannot be used in a function with a result, so each failure
  // needs its own exit. The -1 is only a filler: a query may also yield -1, and the recorded
  // failure is what tells the two apart.
  if (!conn) return -1;
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return -1;
  bind_all(*st, args);
  auto v = st->single_int64();
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : -1;
}

}  // namespace vornelic::testing
