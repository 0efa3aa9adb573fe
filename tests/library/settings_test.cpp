#include "core/library/settings.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::library {
namespace {

using testing::rows;
using Rows = std::vector<std::string>;

TEST(LibrarySettings, SetJournalsOnlyChangesAndNullRemoves) {
  testing::TestCatalog cat;
  LibrarySettings settings;
  for (std::string key : {"", "a:b", "theme"}) {
    ASSERT_TRUE(settings.set(*cat.pool, cat.ctx(), key, json::Value::parse(R"({"x":[1,2]})")));
    EXPECT_EQ(settings.get(key), json::Value::parse(R"({"x":[1,2]})"));
  }
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"3"});
  ASSERT_TRUE(settings.set(*cat.pool, cat.ctx(), "theme", json::Value::parse(R"({"x":[1,2]})")));  // unchanged
  ASSERT_TRUE(settings.set(*cat.pool, cat.ctx(), "absent", nullptr));
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"3"});
  EXPECT_EQ(rows(*cat.pool, "SELECT value_json FROM library_settings WHERE key = 'a:b'"), Rows{R"({"x":[1,2]})"});
  EXPECT_EQ(rows(*cat.pool, "SELECT entity FROM sync_field_clock ORDER BY entity"),
            (Rows{"setting:", "setting:a:b", "setting:theme"}));

  ASSERT_TRUE(settings.set(*cat.pool, cat.ctx(), "theme", nullptr));
  EXPECT_FALSE(settings.get("theme"));
  EXPECT_TRUE(rows(*cat.pool, "SELECT key FROM library_settings WHERE key = 'theme'").empty());
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"4"});
}

TEST(LibrarySettings, LoadSkipsUndecodableRowsAndReloadReplaces) {
  testing::LogCapture logs;
  testing::TestCatalog cat;
  testing::exec_sql(*cat.pool, "INSERT INTO library_settings VALUES ('good', '7'), ('bad', '{nope')");
  auto map = LibrarySettings::load(*cat.pool);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
  LibrarySettings settings(std::move(*map));
  EXPECT_EQ(settings.get("good"), json::Value(7));
  testing::exec_sql(*cat.pool, "UPDATE library_settings SET value_json = '8' WHERE key = 'good'");
  ASSERT_TRUE(settings.reload(*cat.pool));
  EXPECT_EQ(settings.get("good"), json::Value(8));
  logging::reset_for_tests();
  EXPECT_EQ(logs.count("a library setting could not be decoded"), 2);
  EXPECT_EQ(logs.count("key=bad"), 2);
}

}  // namespace
}  // namespace vornelic::library
