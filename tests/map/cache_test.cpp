// The resource cache (capacity, least-recently-used eviction, clearing), opening
// it over a damaged file, and attaching basemap packs good and bad.
#include <gtest/gtest.h>

#include <fstream>

#include "core/map/cache.h"
#include "tests/support/log_capture.h"
#include "tests/support/map_pack.h"
#include "tests/support/temp_dir.h"

namespace vornelic::map {
namespace {

using testing::TempDir;

// Opens a cache in a folder that does not exist yet. The base address ends in several slashes so
// that a test can see them trimmed. A failed open is reported but does not stop here, so the
// dereference relies on success.
std::shared_ptr<MapCache> open_cache(const TempDir& dir, std::uint64_t capacity = 256'000'000) {
  MapCacheOptions options;
  options.cache_file = dir / "cache" / "map-cache.sqlite";
  options.upstream_base = "http://127.0.0.1:9///";
  options.capacity_bytes = capacity;
  auto cache = MapCache::open(options);
  EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error().message);
  return *cache;
}

// Returns the stored keys in the order of the candidates, not by recency. Each lookup is itself a
// read that touches the row, so call this after the last put whose eviction matters.
std::vector<std::string> keys_of(MapCache& cache, const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& k : candidates)
    if (cache.touch_and_get(k, 0).value()) out.push_back(k);
  return out;
}

TEST(MapCache, OpensWithTheBaseWithoutTrailingSlashesAndEmpty) {
  TempDir dir;
  auto cache = open_cache(dir);
  EXPECT_EQ(cache->base_url(), "http://127.0.0.1:9");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "cache" / "map-cache.sqlite"));
  EXPECT_EQ(cache->stored_bytes().value(), 0u);
  EXPECT_FALSE(cache->has_pack());
  EXPECT_EQ(cache->offline_until(), INT64_MIN);
}

TEST(MapCache, EvictsLeastRecentlyUsedFirstOnlyPastTheCapacity) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::size_t, std::int64_t>> puts;  // key, size, now
    std::vector<std::string> kept;
  };
  // The capacity is 100 bytes. In the second case 60 + 39 + 2 is 101, so "a" goes although 2 bytes
  // would do. In the fourth the total is 180, and dropping "a", "b" and "c" in turn gives 150, 120
  // and 90. In the last, 70 + 30 just fits; counting the replaced 60 as well would evict
  // something.
  const Case cases[] = {
      {"exactly at capacity nothing goes", {{"a", 40, 1}, {"b", 60, 2}}, {"a", "b"}},
      {"one byte over: the oldest goes, however large", {{"a", 60, 1}, {"b", 39, 2}, {"c", 2, 3}}, {"b", "c"}},
      {"equal used_at: ascending key", {{"b", 50, 1}, {"a", 50, 1}, {"c", 10, 2}}, {"b", "c"}},
      {"as many as it takes", {{"a", 30, 1}, {"b", 30, 2}, {"c", 30, 3}, {"d", 90, 4}}, {"d"}},
      {"larger than the whole cache: stored nowhere, nothing evicted", {{"a", 50, 1}, {"big", 101, 2}}, {"a"}},
      {"a replaced row counts once", {{"a", 60, 1}, {"a", 70, 2}, {"b", 30, 3}}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cache = open_cache(dir, 100);
    // A value too large for the cache is not an error: put succeeds and stores nothing.
    for (const auto& [key, size, now] : c.puts) ASSERT_TRUE(cache->put(key, std::string(size, 'x'), now).has_value());
    EXPECT_EQ(keys_of(*cache, {"a", "b", "c", "d", "big"}), c.kept) << c.what;
  }
}

TEST(MapCache, ReadingRefreshesRecencyAndMissingKeysChangeNothing) {
  TempDir dir;
  auto cache = open_cache(dir, 100);
  ASSERT_TRUE(cache->put("a", std::string(50, 'a'), 1).has_value());
  ASSERT_TRUE(cache->put("b", std::string(50, 'b'), 2).has_value());
  // The read at time 3 puts "a" ahead of "b", which was last used at 2. It leaves stored_at alone,
  // so the age of the data remains known.
  auto row = cache->touch_and_get("a", 3).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->stored_at, 1);
  EXPECT_FALSE(cache->touch_and_get("nope", 4).value());
  // 50 + 50 + 1 is one byte too many, so exactly one row has to go.
  ASSERT_TRUE(cache->put("c", std::string(1, 'c'), 5).has_value());  // "b" is now the oldest read
  EXPECT_EQ(keys_of(*cache, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
}

TEST(MapCache, ClearEmptiesTheRowsAndKeepsTheFile) {
  TempDir dir;
  auto cache = open_cache(dir);
  ASSERT_TRUE(cache->put("a", std::string(100'000, 'a'), 1).has_value());
  EXPECT_EQ(cache->stored_bytes().value(), 100'000u);
  ASSERT_TRUE(cache->clear().has_value());
  EXPECT_EQ(cache->stored_bytes().value(), 0u);
  EXPECT_FALSE(cache->touch_and_get("a", 2).value());
}

TEST(MapCache, ADamagedCacheFileIsReplacedAndLogged) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string torn_header = "SQLite format 3";
  // The SQLite header string is 16 bytes including its final zero, which the string literal does
  // not pass on. With the 4080 bytes after it the file is 4096 bytes long: the start looks right,
  // the rest is not a database.
  torn_header.push_back('\0');
  torn_header += std::string(4080, '\x5a');
  const Case cases[] = {
      {"random bytes", std::string(8192, '\x17')},
      {"a torn database header", torn_header},
      {"text", "not a database at all\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "cache");
    testing::write_text(dir / "cache" / "map-cache.sqlite", c.bytes);
    // Must be in place before the cache opens, because the replacement is logged during the open.
    testing::LogCapture log;
    auto cache = open_cache(dir);
    ASSERT_TRUE(cache) << c.what;
    EXPECT_EQ(log.count("the map cache database is unreadable, starting a new one"), 1) << c.what;
    ASSERT_TRUE(cache->put("k", "v", 1).has_value()) << c.what;
    // Only the value's single byte is counted, not the key.
    EXPECT_EQ(cache->stored_bytes().value(), 1u) << c.what;
  }
}

// The counterpart to the damaged file: a path that cannot be opened at all must give an error, not
// be cleared away for a new database.
TEST(MapCache, ACacheThatCannotBeOpenedIsAStorageErrorAndNothingIsRemoved) {
  TempDir dir;
  std::filesystem::create_directories(dir / "cache" / "map-cache.sqlite");  // a folder in its place
  // A file inside the folder shows afterwards whether anything was deleted.
  testing::write_text(dir / "cache" / "map-cache.sqlite" / "keep", "x");
  MapCacheOptions options;
  options.cache_file = dir / "cache" / "map-cache.sqlite";
  auto cache = MapCache::open(options);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().code, MapErrorCode::storage);
  EXPECT_TRUE(cache.error().message.starts_with("map storage: ")) << cache.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "cache" / "map-cache.sqlite" / "keep"));
}

TEST(MapCache, AttachesOnlyPacksThatAnswerTheProbe) {
  TempDir dir;
  auto cache = open_cache(dir);
  testing::write_map_pack(dir / "empty-pack.sqlite", {});
  testing::write_map_pack(dir / "good.sqlite", {{"styles/dark", "{}"}});
  testing::write_text(dir / "zero.sqlite", "");
  testing::write_text(dir / "text.sqlite", "PK\x03\x04 this is a zip, not SQLite");
  {
    // SQLite, but without the table.
    testing::put_raw_map_row(dir / "other.sqlite", "k", "v", 1);
    library::db::ConnectionOptions o;
    o.path = dir / "other.sqlite";
    auto conn = library::db::Connection::open(o);
    // Leaves a valid database that lacks only the resources table. Journal mode DELETE keeps the
    // content in the main file, without a write-ahead log beside it.
    ASSERT_TRUE((*conn)->exec("DROP TABLE resources; CREATE TABLE tiles (x); PRAGMA journal_mode = DELETE").has_value());
  }
  struct Case {
    const char* file;
    bool attaches;
  };
  // The order matters, as all cases share one cache. SQLite takes a zero-byte file for an empty
  // database, so that one is refused for its missing table, while a pack with the table but no
  // rows attaches.
  const Case cases[] = {
      {"zero.sqlite", false}, {"text.sqlite", false},      {"other.sqlite", false},
      {"missing.sqlite", false}, {"empty-pack.sqlite", true}, {"good.sqlite", true},
      {"text.sqlite", false},  // a bad one later leaves the good one attached
  };
  testing::LogCapture log;
  int refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(cache->attach_pack(dir / c.file), c.attaches) << c.file;
    if (!c.attaches) ++refused;
    // The log keeps growing over the loop, so it is compared with the running total, which ends at
    // 5.
    EXPECT_EQ(log.count("could not open the basemap pack"), refused) << c.file;
  }
  EXPECT_TRUE(cache->has_pack());
  // Only the good pack holds this key, so finding it shows that the good pack took the place of
  // the empty one and outlasted the refused file after it.
  auto row = cache->read_pack("styles/dark").value();
  ASSERT_TRUE(row);
  // A resource the pack lacks is an empty result, not an error.
  EXPECT_FALSE(cache->read_pack("styles/positron").value());
}

}  // namespace
}  // namespace vornelic::map
