#include "core/library/catalog_indexes.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"

namespace vornelic::library {
namespace {

void stand_in_tail(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_text(ctx, "}", -1, SQLITE_STATIC); }

std::int64_t count(db::Pool& pool, const std::string& sql) {
  auto conn = *pool.acquire();
  auto st = *conn->prepare(sql);
  return *st.single_int64();
}

// A catalog last opened by a build whose people list rows held the item's
// pieces, one of them computed by an SQL function of that build, with
// triggers on the people, their counts and the assets, and without a trigger
// of the face counts added since (so the open counts every face again, which
// fires the old count triggers): the open retires all of the old form before
// anything fires its triggers, and every later write goes through.
TEST(CatalogIndexes, AnEarlierPeopleListFormWhoseFunctionIsGoneIsRetiredAtOpen) {
  testing::LibraryWorld w;
  db::Pool& pool = *w.lib->pool;
  {
    auto conn = *pool.acquire();
    sqlite3* raw = conn->raw();
    ASSERT_EQ(sqlite3_create_function_v2(raw, "old_list_tail", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, stand_in_tail, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    std::string drops;
    {
      auto named = *conn->prepare(
          "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'people_list_rows%'");
      while (*named.step()) drops += "DROP TRIGGER \"" + named.column_text(0) + "\";\n";
    }
    auto made = conn->exec(drops + "DROP TABLE people_list_rows;\nDROP TABLE IF EXISTS people_list_items;\n"
                                   "CREATE TABLE people_list_rows (\n"
                                   "  person_id TEXT PRIMARY KEY NOT NULL, name TEXT, hidden INTEGER,\n"
                                   "  retired INTEGER, face_count INTEGER NOT NULL, bbox TEXT,\n"
                                   "  item_head TEXT, item_tail TEXT GENERATED ALWAYS AS (old_list_tail(bbox)) STORED\n"
                                   ") WITHOUT ROWID;\n"
                                   "CREATE TRIGGER people_list_rows_person_marks AFTER UPDATE OF hidden ON people BEGIN\n"
                                   "  UPDATE people_list_rows SET hidden = NEW.hidden WHERE person_id = NEW.id;\n"
                                   "END;\n"
                                   "CREATE TRIGGER people_list_rows_stats_delete AFTER DELETE ON people_face_stats BEGIN\n"
                                   "  INSERT OR REPLACE INTO people_list_rows (person_id, face_count) VALUES (OLD.person_id, 0);\n"
                                   "END;\n"
                                   "CREATE TRIGGER people_list_rows_asset_insert AFTER INSERT ON assets BEGIN\n"
                                   "  INSERT OR REPLACE INTO people_list_rows (person_id, face_count) VALUES (NEW.id, 0);\n"
                                   "END;\n"
                                   "DROP TRIGGER people_face_stats_move_noted;");
    ASSERT_TRUE(made) << made.error().message;
    // The function goes with the build that had it.
    ASSERT_EQ(sqlite3_create_function_v2(raw, "old_list_tail", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(catalog_indexes::ensure(pool));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM pragma_table_xinfo('people_list_rows') WHERE name = 'item_head'"), 0);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_schema WHERE sql LIKE '%old_list_tail%'"), 0);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_schema WHERE sql LIKE '%OR REPLACE INTO people_list_rows%'"), 0);

  testing::AssetRow asset;
  asset.id = "00000000-0000-4000-8000-000000000001";
  asset.original_path = "a.jpg";
  asset.filename = "a.jpg";
  testing::insert_asset(pool, asset);
  testing::exec_sql(pool, "INSERT INTO people (id, name, hidden) VALUES ('00000000-0000-4000-8000-0000000000aa', 'A', 0)");
  testing::exec_sql(pool, "UPDATE people SET hidden = 1");
  testing::exec_sql(pool, "DELETE FROM people_face_stats");
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM people_list_rows WHERE hidden = 1"), 1);
}

}  // namespace
}  // namespace vornelic::library
