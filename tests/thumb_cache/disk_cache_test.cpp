// The device-local thumbnail cache: eviction order, capacity changes, and the
// index rebuilt from the folder with modification times as last use.
#include "core/thumb_cache/disk.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/temp_dir.h"

namespace vornelic::thumb_cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Keys = std::vector<std::string>;

TEST(CacheIndex, EvictsTheLeastRecentlyUsedOnlyWhenTheCapacityIsPassed) {
  struct Case {
    std::uint64_t third;
    Keys evicted;
  };
  for (const Case& c : std::vector<Case>{{300, {"a"}}, {200, {}}, {600, {"a"}}, {700, {"a", "b"}}}) {
    SCOPED_TRACE(c.third);
    CacheIndex index(1000);
    EXPECT_EQ(index.insert("a", 400), Keys{});
    EXPECT_EQ(index.insert("b", 400), Keys{});
    EXPECT_EQ(index.insert("c", c.third), c.evicted);
    EXPECT_LE(index.used_bytes(), 1000u);
  }
}

TEST(CacheIndex, TouchReinsertAndOversizedItems) {
  CacheIndex index(1000);
  index.insert("a", 400);
  index.insert("b", 400);
  EXPECT_TRUE(index.touch("a"));  // b is now the oldest use
  EXPECT_EQ(index.insert("c", 300), Keys{"b"});

  index.insert("c", 100);  // a second insert replaces the size and makes it newest
  EXPECT_EQ(index.used_bytes(), 500u);
  EXPECT_EQ(index.insert("d", 600), Keys{"a"});

  EXPECT_EQ(index.insert("d", 1001), Keys{"d"});  // larger than the capacity: not kept
  EXPECT_FALSE(index.contains("d"));
  EXPECT_EQ(index.used_bytes(), 100u);

  const auto seq = index.last_seq();
  EXPECT_FALSE(index.touch("never there"));
  EXPECT_GT(index.last_seq(), seq);  // numbers never repeat

  index.set_capacity(50);
  EXPECT_EQ(index.evict_until(0), Keys{"c"});
  EXPECT_EQ(index.used_bytes(), 0u);
}

const std::string kA = "thumbnails/aa/a.512.webp", kB = "thumbnails/bb/b.512.webp", kC = "faces/cc/c.webp",
                  kD = "thumbnails/dd/d.512.webp";

TEST(ThumbCache, AHitIsTheNewestUseAndAFileLargerThanTheCapacityIsNotKept) {
  TempDir dir;
  auto cache = ThumbCache::open(dir / "cache", 1000);
  ASSERT_TRUE(cache) << cache.error().display();
  auto& c = **cache;
  c.put(kA, std::string(400, 'a'));
  c.put(kB, std::string(400, 'b'));
  EXPECT_EQ(c.get(kA), std::string(400, 'a'));
  c.put(kC, std::string(300, 'c'));  // evicts b, used longest ago
  EXPECT_TRUE(fs::exists(c.key_path(kA)));
  EXPECT_FALSE(fs::exists(c.key_path(kB)));
  EXPECT_FALSE(c.get(kB));
  EXPECT_EQ(c.used_bytes(), 700u);

  c.put(kA, std::string(1001, 'x'));  // too large: forgets the older copy too
  EXPECT_FALSE(c.contains(kA));
  EXPECT_FALSE(fs::exists(c.key_path(kA)));
  EXPECT_EQ(c.used_bytes(), 300u);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "cache"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(ThumbCache, AnEmptyOrVanishedCopyIsAMissAndForgotten) {
  TempDir dir;
  auto cache = *ThumbCache::open(dir / "cache", 1000);
  cache->put(kA, "aaaa");
  cache->put(kB, "bbbb");
  testing::write_text(cache->key_path(kA), "");
  fs::remove(cache->key_path(kB));
  EXPECT_FALSE(cache->get(kA));
  EXPECT_FALSE(cache->get(kB));
  EXPECT_FALSE(fs::exists(cache->key_path(kA)));
  EXPECT_FALSE(cache->contains(kA));
  EXPECT_EQ(cache->used_bytes(), 0u);
}

TEST(ThumbCache, FilesMadeByHandAfterTheOpeningWaitForTheNextOne) {
  TempDir dir;
  auto cache = *ThumbCache::open(dir / "cache", 1000);
  fs::create_directories((dir / "cache/thumbnails/dd"));
  testing::write_text(cache->key_path(kD), "dddd");
  EXPECT_FALSE(cache->get(kD));
  auto reopened = *ThumbCache::open(dir / "cache", 1000);
  EXPECT_EQ(reopened->get(kD), "dddd");
}

void plant(const fs::path& root, const std::string& key, std::size_t size, int age_seconds) {
  const fs::path path = root / key;
  fs::create_directories(path.parent_path());
  testing::write_text(path, std::string(size, 'p'));
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(ThumbCache, OpeningRebuildsTheOrderFromModificationTimesAndTrims) {
  TempDir dir;
  const fs::path root = dir / "cache";
  plant(root, kA, 400, 300);  // oldest
  plant(root, kB, 400, 100);
  plant(root, kC, 400, 200);
  plant(root, kD + ".tmp-1234", 10, 0);
  plant(root, "thumbnails/dd/odd.tmp-x.webp", 10, 0);

  auto cache = ThumbCache::open(root, 1000);
  ASSERT_TRUE(cache);
  auto& c = **cache;
  EXPECT_FALSE(fs::exists(root / (kD + ".tmp-1234")));
  EXPECT_FALSE(fs::exists(root / "thumbnails/dd/odd.tmp-x.webp"));
  EXPECT_FALSE(fs::exists(root / kA));  // oldest, trimmed as the total passed 1000
  EXPECT_TRUE(c.contains(kB));
  EXPECT_TRUE(c.contains(kC));
  EXPECT_EQ(c.used_bytes(), 800u);

  // C is older than B: a smaller capacity removes it first, at once.
  c.set_capacity(500);
  EXPECT_FALSE(fs::exists(root / kC));
  EXPECT_TRUE(fs::exists(root / kB));
  c.set_capacity(10'000);  // larger: nothing changes on disk
  EXPECT_TRUE(fs::exists(root / kB));
  EXPECT_EQ(c.used_bytes(), 400u);

  // A hit is written into the file's time, so it survives the next opening's trim.
  plant(root, kA, 400, 50);
  cache->reset();
  fs::last_write_time(root / kB, fs::file_time_type::clock::now() - std::chrono::seconds(500));
  auto third = *ThumbCache::open(root, 1000);
  ASSERT_TRUE(third->get(kB));  // B becomes the newest use, on disk too
  plant(root, kC, 400, 10);
  auto fourth = *ThumbCache::open(root, 1000);
  EXPECT_TRUE(fs::exists(root / kB));
  EXPECT_FALSE(fs::exists(root / kA));
}

TEST(ThumbCache, OpeningFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  testing::write_text(dir / "file", "x");
  EXPECT_FALSE(ThumbCache::open(dir / "file" / "cache", 1000));
}

}  // namespace
}  // namespace vornelic::thumb_cache
