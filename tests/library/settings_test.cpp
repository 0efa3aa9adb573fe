/*
 * Checks that a library setting stays consistent across the in-memory map, the library_settings
 * table and the op journal. A set goes through a SettingJournal inside a transaction, and the
 * tests compare what get returns with the stored row and the number of rows in sync_outbox. They
 * also cover a journal that fails, rows that cannot be decoded, and the limits on keys and values.
 */
#include "core/library/settings.h"

#include <gtest/gtest.h>

#include "core/oplog/journal.h"
#include "core/oplog/op.h"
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
  // An empty key and one containing the separator are both valid. The entity is "setting:"
  // followed by the key as it stands, so "a:b" becomes "setting:a:b" without escaping.
  for (std::string key : {"", "a:b", "theme"}) {
    ASSERT_TRUE(settings.set(*cat.pool, oplog::SettingOps(cat.ctx()), key, json::Value::parse(R"({"x":[1,2]})")));
    EXPECT_EQ(settings.get(key), json::Value::parse(R"({"x":[1,2]})"));
  }
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"3"});
  ASSERT_TRUE(settings.set(*cat.pool, oplog::SettingOps(cat.ctx()), "theme", json::Value::parse(R"({"x":[1,2]})")));  // unchanged
  // Removing a key that was never set is no change either, so the outbox stays at 3.
  ASSERT_TRUE(settings.set(*cat.pool, oplog::SettingOps(cat.ctx()), "absent", nullptr));
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"3"});
  EXPECT_EQ(rows(*cat.pool, "SELECT value_json FROM library_settings WHERE key = 'a:b'"), Rows{R"({"x":[1,2]})"});
  EXPECT_EQ(rows(*cat.pool, "SELECT entity FROM sync_field_clock ORDER BY entity"),
            (Rows{"setting:", "setting:a:b", "setting:theme"}));

  // Removing a stored key is a change like any other: it drops the row and the map entry and adds
  // a fourth op.
  ASSERT_TRUE(settings.set(*cat.pool, oplog::SettingOps(cat.ctx()), "theme", nullptr));
  EXPECT_FALSE(settings.get("theme"));
  EXPECT_TRUE(rows(*cat.pool, "SELECT key FROM library_settings WHERE key = 'theme'").empty());
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"4"});
}

// A journal that writes the row and then fails: the transaction rolls back, so
// neither the table nor the map shows the change.
class FailingJournal final : public SettingJournal {
 public:
  Result<void, LibraryError> record_setting(db::Connection& tx, std::string_view key,
                                            const std::optional<json::Value>&) const override {
    // The row is written before the failure on purpose. With an error before any write, the table
    // would be empty even without a rollback.
    auto st = tx.prepare("INSERT INTO library_settings (key, value_json) VALUES (?1, '1')");
    // Its message differs from the one below, so finding "journal down" in the test proves that
    // the insert had succeeded.
    if (!st || !st->bind(1, key).run()) return fail(LibraryError::database("insert failed"));
    return fail(LibraryError::database("journal down"));
  }
};

TEST(LibrarySettings, AFailedJournalChangesNothing) {
  testing::TestCatalog cat;
  LibrarySettings settings;
  auto set = settings.set(*cat.pool, FailingJournal(), "theme", json::Value(1));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().display().find("journal down"), std::string::npos) << set.error().display();
  EXPECT_FALSE(settings.get("theme"));
  EXPECT_TRUE(rows(*cat.pool, "SELECT key FROM library_settings").empty());
}

TEST(LibrarySettings, LoadSkipsUndecodableRowsAndReloadReplaces) {
  testing::LogCapture logs;
  testing::TestCatalog cat;
  // The second value is not valid JSON. Such a row is left out of the map and logged, and the load
  // as a whole still succeeds.
  testing::exec_sql(*cat.pool, "INSERT INTO library_settings VALUES ('good', '7'), ('bad', '{nope')");
  auto map = LibrarySettings::load(*cat.pool);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
  LibrarySettings settings(std::move(*map));
  EXPECT_EQ(settings.get("good"), json::Value(7));
  // Changes the table behind the map's back, so the new value can only arrive through reload.
  testing::exec_sql(*cat.pool, "UPDATE library_settings SET value_json = '8' WHERE key = 'good'");
  ASSERT_TRUE(settings.reload(*cat.pool));
  EXPECT_EQ(settings.get("good"), json::Value(8));
  logging::reset_for_tests();
  // The bad row stays in the table, so it is reported twice: once by load and once by reload.
  EXPECT_EQ(logs.count("a library setting could not be decoded"), 2);
  EXPECT_EQ(logs.count("key=bad"), 2);
}

// Wraps the number 1 in the given number of arrays: depth 0 gives 1, depth 2 gives [[1]]. The
// innermost number does not count as a level.
json::Value nested_arrays(std::size_t depth) {
  json::Value v = 1;
  for (std::size_t i = 0; i < depth; ++i) v = json::Value::array({std::move(v)});
  return v;
}

// What the command accepts, this device's catalog and other devices' op-log
// readers read back; what passes a bound is refused and changes nothing.
TEST(LibrarySettings, KeysAndValuesPastTheReadersBoundsAreRefused) {
  // The limit applies to the encoded JSON: 65534 characters and two quotes make exactly 65536
  // bytes, and one more character is refused.
  const std::string big_string(kSettingValueMaxBytes - 2, 'v');  // its quotes fill the limit
  struct Case {
    const char* what;
    std::string key;
    json::Value value;
    std::string error;  // empty: accepted
  };
  // Each bound is tried at its limit and one past it, and the value bounds also far beyond. The
  // messages spell out 256, 127 and 65536, so changing a constant means changing these texts too.
  const Case cases[] = {
      {"longest key", std::string(kSettingKeyMaxBytes, 'k'), 1, ""},
      {"key one byte too long", std::string(kSettingKeyMaxBytes + 1, 'k'), 1,
       "failed to encode an op of the change log: the setting key is longer than 256 bytes"},
      {"deepest value", "deep", nested_arrays(kSettingValueMaxDepth), ""},
      {"value one level too deep", "deep", nested_arrays(kSettingValueMaxDepth + 1),
       "failed to encode an op of the change log: the setting value nests deeper than 127 levels"},
      {"far too deep", "deep", nested_arrays(5000),
       "failed to encode an op of the change log: the setting value nests deeper than 127 levels"},
      {"largest value", "big", json::Value(big_string), ""},
      {"value one byte too large", "big", json::Value(big_string + "v"),
       "failed to encode an op of the change log: the setting value is larger than 65536 bytes"},
      {"ten megabytes", "big", json::Value(std::string(10 << 20, 'v')),
       "failed to encode an op of the change log: the setting value is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh catalog for each case keeps the outbox counts exact: 0 after a refusal, 1 after an
    // accepted value.
    testing::TestCatalog cat;
    LibrarySettings settings;
    auto set = settings.set(*cat.pool, oplog::SettingOps(cat.ctx()), c.key, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(set) << c.what;
      EXPECT_EQ(set.error().display(), c.error) << c.what;
      EXPECT_FALSE(settings.get(c.key)) << c.what;
      EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), Rows{"0"}) << c.what;
      continue;
    }
    ASSERT_TRUE(set) << c.what << ": " << set.error().display();
    // An accepted value must survive both ways back: the journalled op has to parse, and load has
    // to return the same value from the table.
    auto lines = rows(*cat.pool, "SELECT op_json FROM sync_outbox");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    auto op = oplog::Op::from_json(lines[0]);
    ASSERT_TRUE(op) << c.what << ": " << op.error();
    auto loaded = LibrarySettings::load(*cat.pool);
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(loaded->at(c.key), c.value) << c.what;
  }
}

}  // namespace
}  // namespace vornelic::library
