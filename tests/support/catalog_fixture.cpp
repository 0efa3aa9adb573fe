/*
 * Builds the device context and migrated catalogs that tests start from, and offers small SQL
 * helpers on top of them. Setup problems throw, because those functions must return a usable value
 * and GoogleTest's ASSERT macros work only in functions returning void. exec_sql returns nothing
 * and so uses ASSERT. Each query helper takes a connection from the pool for the length of one
 * call.
 */
#include "tests/support/catalog_fixture.h"

#include <gtest/gtest.h>

#include "core/library/initialize.h"
#include "core/library/migrate.h"

namespace vornelic::testing {

library::DeviceContext make_device_context(const std::filesystem::path& local_data_dir) {
  auto ctx = library::DeviceContext::create(local_data_dir, "test device");
  if (!ctx) throw std::runtime_error("device context: " + ctx.error().display());
  return std::move(*ctx);
}

std::shared_ptr<library::db::Pool> open_catalog_file(const std::filesystem::path& file, std::int64_t version) {
  // SQLite creates a missing database file but not its folder, so the folder has to exist before
  // the pool opens.
  std::filesystem::create_directories(file.parent_path());
  auto pool = library::db::Pool::open(library::initialize::catalog_pool_options(file));
  if (!pool) throw std::runtime_error("open catalog: " + pool.error().display());
  auto r = library::migrate::migrate_to(**pool, version);
  if (!r) throw std::runtime_error("migrate: " + r.error().display());
  return std::move(*pool);
}

// A failed ASSERT leaves only this function: the test is marked as failed, but the caller carries
// on with its next line.
void exec_sql(library::db::Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn) << conn.error().display();
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r) << r.error().display() << "\nin: " << sql;
}

std::int64_t query_int(library::db::Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().display());
  auto st = (*conn)->prepare(sql);
  if (!st) throw std::runtime_error(st.error().display() + " in: " + std::string(sql));
  // A step has three outcomes: an error, no more rows, or a row. The first two are treated alike
  // here, whereas schema_dump tells them apart because running out of rows is its normal end.
  auto row = st->step();
  if (!row || !*row) throw std::runtime_error("no row for: " + std::string(sql));
  return st->column_int64(0);
}

std::string schema_dump(library::db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().display());
  auto st = (*conn)->prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  if (!st) throw std::runtime_error(st.error().display());
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().display());
    if (!*row) break;
    out += st->column_text(0) + " " + st->column_text(1) + " " + st->column_text(2) + "\n";
    // SQLite stores no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY
    // constraints, so those entries get only their first line.
    if (!st->is_null(3)) out += "  " + st->column_text(3) + "\n";
  }
  return out;
}

}  // namespace vornelic::testing
