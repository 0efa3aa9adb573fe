/*
 * Gives each test its own migrated catalog without paying for the migrations again: a template is
 * migrated once per process, and every TestCatalog works on a copy of it. The copy is made in
 * TestCatalog's initializer list, so `dir` has to be declared before `pool`. The row helpers then
 * fill that copy and rows() dumps it as text, reporting failed database calls through gtest.
 */
#include "tests/support/oplog_fixture.h"

#include <mutex>

#include <gtest/gtest.h>

#include "core/library/initialize.h"
#include "core/library/op_appliers.h"

#include "core/search/fts_writer.h"
#include "tests/support/catalog_fixture.h"

namespace vornelic::testing {

namespace {

// Migrating a catalog costs one fsync per migration; tests copy a migrated one.
std::filesystem::path migrated_template() {
  // Destroyed in reverse order at exit: the pool closes before its folder goes.
  static TempDir dir;
  static std::shared_ptr<library::db::Pool> pool = open_catalog_file(dir / "template.db");
  (void)pool;
  return dir / "template.db";
}

std::shared_ptr<library::db::Pool> copy_of_template(const std::filesystem::path& file) {
  static std::mutex m;
  // The statics in migrated_template() already initialize thread-safely; this lock also keeps two
  // threads from copying the template at once.
  std::lock_guard guard(m);
  auto tpl = migrated_template();
  {
    // The inner scope ends the statement, the connection and this second pool, in that order,
    // before the copy is opened.
    auto src = library::db::Pool::open(library::initialize::catalog_pool_options(tpl));
    auto conn = (*src)->acquire();
    // VACUUM INTO writes one complete file, including pages that still sit in the template's
    // write-ahead log and that a plain file copy would miss. SQLite refuses a target that already
    // holds data.
    auto st = (*conn)->prepare("VACUUM INTO ?1");
    if (!st || !st->bind(1, file.string()).run()) throw std::runtime_error("copying the template catalog failed");
  }
  return open_catalog_file(file);
}

}  // namespace

TestCatalog::TestCatalog() : pool(copy_of_template(dir / "catalog.db")) {
  library::register_op_appliers();  // as the library open does
  std::filesystem::create_directories(root() / ".vornelic");
}

hash::ContentHash hash_of(std::string_view name) { return hash::ContentHash::of_bytes(name); }

Uuid insert_asset(library::db::Pool& pool, const hash::ContentHash& hash, std::string_view filename) {
  Uuid id = Uuid::new_v4();
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(
      "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
      "VALUES (?1, 'photo', ?2, ?3, ?2, 0)");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, id.to_string()).bind(2, filename).bind_blob(3, hash.bytes).run());
  // Only the filename is set; the other fields keep their defaults.
  search::fts_writer::FtsRow row;
  row.filename = std::string(filename);
  EXPECT_TRUE(search::fts_writer::write_row(**conn, id.to_string(), row));
  return id;
}

void insert_face(library::db::Pool& pool, const Uuid& face, const Uuid& asset, const std::optional<Uuid>& person) {
  auto conn = pool.acquire();
  // ASSERT_ leaves only this helper, so the calling test carries on after a failure here.
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare("INSERT INTO faces (id, asset_id, person_id) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(st);
  st->bind(1, face.to_string()).bind(2, asset.to_string());
  st->bind(3, person ? std::optional<std::string>(person->to_string()) : std::nullopt);
  ASSERT_TRUE(st->run());
}

// A row holding 1, NULL and the blob 0x0A becomes "1|∅|0a". On a database error the test is marked
// failed and the lines gathered so far are returned.
std::vector<std::string> rows(library::db::Pool& pool, std::string_view sql) {
  std::vector<std::string> out;
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  if (!conn) return out;
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().display();
  if (!st) return out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row);
    // An empty outer value is an error, a false inner one is the normal end of the rows.
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) {
      if (c) line += '|';
      switch (st->column_type(c)) {
        case library::db::ColumnType::Null: line += "\xe2\x88\x85"; break;
        case library::db::ColumnType::Blob:
          for (auto b : st->column_blob(c)) {
            // High half first: 0xAF gives 10 and 15, so "af".
            line += kHex[b >> 4];
            line += kHex[b & 15];
          }
          break;
        default: line += st->column_text(c);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vornelic::testing
