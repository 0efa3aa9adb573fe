// ThumbStore: direct reads on a local volume, the device-local cache and the
// bounded share reads on a network volume, prefetching.
#include "core/thumb_cache/thumb_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::thumb_cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The file-system reader, counting what it is asked for.
class CountingReader final : public ShareReader {
 public:
  // The key is noted before the file is touched, so a read that fails is counted as well. The lock
  // covers only the list and is gone before the file system is asked, so slow reads on several
  // threads do not wait for one another here.
  Result<std::string, IoError> read(const fs::path& root, std::string_view relative) const override {
    {
      std::lock_guard guard(mutex_);
      asked_.emplace_back(relative);
    }
    return FsShareReader().read(root, relative);
  }
  std::size_t reads() const {
    std::lock_guard guard(mutex_);
    return asked_.size();
  }

 private:
  mutable std::mutex mutex_;
  // Mutable, with its mutex, because read is const but still has to record each request.
  mutable std::vector<std::string> asked_;
};

// The library and the cache are siblings below one temporary folder, and dir comes first because
// the paths after it are built from it. The constructor makes only the library side, so a cache
// folder that exists later was made by the store.
struct World {
  TempDir dir;
  fs::path root = dir / "library";
  fs::path cache_dir = dir / "cache" / "lib-id";
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();

  World() { fs::create_directories(root / ".vornelic"); }
  void share(const std::string& key, const std::string& bytes) const {
    fs::create_directories((root / ".vornelic" / key).parent_path());
    testing::write_text(root / ".vornelic" / key, bytes);
  }
  // An empty cache argument stands for the usual cache_dir. Stores made from one World share its
  // reader, so reads() adds up over all of them.
  std::shared_ptr<ThumbStore> store(bool network, std::uint64_t capacity = 1'000'000, fs::path cache = {}) const {
    return std::make_shared<ThumbStore>(root, cache.empty() ? cache_dir : cache, capacity, network, reader);
  }
};

const std::string kA = "thumbnails/aa/a.512.webp", kB = "thumbnails/bb/b.512.webp", kFace = "faces/cc/c.f.webp";

TEST(ThumbStore, ALocalLibraryIsReadDirectlyWithoutACache) {
  World w;
  w.share(kA, "A-bytes");
  auto store = w.store(false);
  EXPECT_EQ(store->read(kA), "A-bytes");
  EXPECT_EQ(store->read(kA), "A-bytes");
  // The second read reached the reader too: with network off, nothing is kept from the first.
  EXPECT_EQ(w.reader->reads(), 2u);
  store->prefetch({kA, kB});
  EXPECT_EQ(w.reader->reads(), 2u);  // nothing is prefetched locally
  const auto figures = store->capacity_options();
  EXPECT_FALSE(figures.network);
  EXPECT_EQ(figures.used_bytes, 0u);
  EXPECT_FALSE(fs::exists(w.cache_dir));
  EXPECT_FALSE(store->share_permit());
}

TEST(ThumbStore, ANetworkLibraryReadsTheShareOnceAndThenTheCache) {
  World w;
  w.share(kA, "A-bytes");
  w.share(kFace, "face");
  auto store = w.store(true);
  EXPECT_EQ(store->read(kA), "A-bytes");
  EXPECT_EQ(store->read(kA), "A-bytes");
  EXPECT_EQ(store->read(kFace), "face");
  // Three reads cost two share reads, one for each distinct key; the repeat of kA came from the
  // cache.
  EXPECT_EQ(w.reader->reads(), 2u);
  // The cached copy lies at the same relative path as the key and holds the bytes unchanged.
  EXPECT_EQ(testing::read_text(w.cache_dir / kA), "A-bytes");
  // "A-bytes" is 7 bytes and "face" is 4, so 11 are in use.
  EXPECT_EQ(store->capacity_options().used_bytes, 11u);
}

TEST(ThumbStore, ShareFailuresAreReportedAndNeverCached) {
  World w;
  // A file of zero bytes exists, yet reading it has to fail. It is reported as Io rather than
  // NotFound, which keeps it apart from the missing kA.
  w.share(kB, "");
  auto store = w.store(true);
  auto missing = store->read(kA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ShareReadError::Kind::NotFound);
  EXPECT_EQ(missing.error().display(), "this file is not on the share");
  auto empty = store->read(kB);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ShareReadError::Kind::Io);
  EXPECT_EQ(empty.error().display(), "reading from the share failed: the file on the share is empty");
  EXPECT_EQ(store->capacity_options().used_bytes, 0u);
  EXPECT_FALSE(fs::exists(w.cache_dir / kB));

  // A link in the hidden folder leads nowhere.
  fs::create_directories(w.root / ".vornelic/thumbnails/dd");
  // The target lies outside the library and is readable, so a read that followed the link would
  // succeed and the test would fail.
  testing::write_text(w.dir / "secret", "secret");
  fs::create_symlink(w.dir / "secret", w.root / ".vornelic/thumbnails/dd/d.512.webp");
  auto linked = store->read("thumbnails/dd/d.512.webp");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ShareReadError::Kind::Io);
}

TEST(ThumbStore, WithoutACacheFolderReadsStillWorkAndTheWarningComesOnce) {
  World w;
  w.share(kA, "A-bytes");
  // A regular file stands where a parent folder is needed, so no cache folder can be created
  // beneath it.
  testing::write_text(w.dir / "blocker", "x");
  testing::LogCapture log;
  auto store = w.store(true, 1'000'000, w.dir / "blocker" / "cache");
  EXPECT_EQ(store->read(kA), "A-bytes");
  EXPECT_EQ(store->read(kA), "A-bytes");
  EXPECT_EQ(store->capacity_options().used_bytes, 0u);
  EXPECT_EQ(w.reader->reads(), 2u);
  EXPECT_EQ(log.count("could not open the thumbnail cache"), 1);
}

TEST(ThumbStore, PrefetchFillsTheCacheAndSkipsWhatIsCached) {
  World w;
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    keys.push_back("thumbnails/0" + std::to_string(i) + "/k" + std::to_string(i) + ".512.webp");
    w.share(keys.back(), "bytes-" + std::to_string(i));
  }
  // This key has no file on the share: the first prefetch makes 10 + 1 = 11 reads. The failure is
  // not remembered, so the second prefetch asks for this key again and the count becomes 12.
  keys.push_back("thumbnails/zz/missing.512.webp");
  auto store = w.store(true);
  store->prefetch(keys);
  EXPECT_EQ(w.reader->reads(), 11u);
  // The files are looked for straight after the call, so prefetch must not return before its reads
  // are stored.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(w.cache_dir / keys[i])) << keys[i];
  store->prefetch(keys);
  EXPECT_EQ(w.reader->reads(), 12u);  // only the missing one again
  EXPECT_EQ(store->read(keys[3]), "bytes-3");
  EXPECT_EQ(w.reader->reads(), 12u);
}

TEST(ThumbStore, ASmallerCapacityTrimsTheCacheAtOnce) {
  World w;
  // The three files take 400 + 400 + 100 = 900 bytes, which fits in 1000, so nothing has to go
  // before the capacity is lowered.
  auto store = w.store(true, 1000);
  w.share(kA, std::string(400, 'a'));
  w.share(kB, std::string(400, 'b'));
  w.share(kFace, std::string(100, 'f'));
  ASSERT_TRUE(store->read(kA));
  ASSERT_TRUE(store->read(kB));
  ASSERT_TRUE(store->read(kFace));
  ASSERT_TRUE(store->read(kA));  // a is now newer than b
  // From the oldest use to the newest the order is now b, face, a. Dropping b alone takes 900
  // bytes down to 500, which is within 600. No read follows, so the trimming has to happen inside
  // this call.
  store->set_capacity(600);
  const auto figures = store->capacity_options();
  EXPECT_EQ(figures.capacity_bytes, 600u);
  EXPECT_LE(figures.used_bytes, 600u);
  EXPECT_FALSE(fs::exists(w.cache_dir / kB));
  EXPECT_TRUE(fs::exists(w.cache_dir / kA));
}

}  // namespace
}  // namespace vornelic::thumb_cache
