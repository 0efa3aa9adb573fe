/*
 * Reads thumbnails and face crops by key, through a disk cache on a network volume and straight
 * from the library folder when there is no cache. In read() a cache hit ends the work; a miss
 * takes a share permit, reads the file and puts it in the cache. prefetch() sends its keys down
 * the same path on its own threads, so they compete with other reads for the permits.
 */
#include "core/thumb_cache/thumb_store.h"

#include <thread>

#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::thumb_cache {
namespace {

constexpr std::string_view kTarget = "vornelic_core::thumb_cache::store";
// Thumbnails and face crops are small; a larger file in their place is refused.
constexpr std::size_t kMaxHiddenFileBytes = 32u * 1024 * 1024;

}  // namespace

Result<std::string, IoError> FsShareReader::read(const std::filesystem::path& root,
                                                 std::string_view relative) const {
  return util::read_beneath(root, relative, kMaxHiddenFileBytes);
}

std::string ShareReadError::display() const {
  if (kind_ == Kind::NotFound) return "this file is not on the share";
  return "reading from the share failed: " + error_.display();
}

ThumbStore::ThumbStore(const std::filesystem::path& root, std::filesystem::path cache_dir,
                       std::uint64_t capacity_bytes, bool on_network_volume,
                       std::shared_ptr<const ShareReader> reader)
    : root_(root),
      hidden_dir_(root / library::kHiddenFolder),
      cache_dir_(std::move(cache_dir)),
      reader_(std::move(reader)),
      capacity_(capacity_bytes),
      network_(on_network_volume) {}

std::shared_ptr<ThumbCache> ThumbStore::cache() {
  if (!network_) return nullptr;
  // A failed opening returns normally, so the flag still counts as done: cache_ stays null and
  // later calls do not try again.
  std::call_once(cache_once_, [this] {
    auto opened = ThumbCache::open(cache_dir_, capacity_.load());
    if (!opened) {
      log::warn(kTarget, "could not open the thumbnail cache",
                {{"error", opened.error().display()}, {"dir", util::lossy_utf8(cache_dir_.string())}});
      return;
    }
    cache_ = std::move(*opened);
  });
  return cache_;
}

std::optional<ThumbStore::SharePermit> ThumbStore::share_permit() {
  if (!network_) return std::nullopt;
  share_permits_.acquire();
  return SharePermit(share_permits_);
}

Result<std::string, ShareReadError> ThumbStore::read_from_share(std::string_view key) const {
  const std::string relative = std::string(library::kHiddenFolder) + "/" + std::string(key);
  auto bytes = reader_->read(root_, relative);
  if (!bytes) {
    if (bytes.error().is_not_found()) return fail(ShareReadError::not_found());
    return fail(ShareReadError::io(bytes.error()));
  }
  // An empty file becomes an error, so read() returns before it could put it in the cache.
  if (bytes->empty())
    return fail(ShareReadError::io(IoError::with_text(std::errc::io_error, "the file on the share is empty")));
  return std::move(*bytes);
}

Result<std::string, ShareReadError> ThumbStore::read(const std::string& key) {
  auto local = cache();
  if (!local) return read_from_share(key);
  if (auto hit = local->get(key)) return std::move(*hit);
  Result<std::string, ShareReadError> bytes = fail(ShareReadError::not_found());
  {
    // The permit ends with this block, so writing to the local cache does not keep a share read
    // occupied.
    auto permit = share_permit();
    bytes = read_from_share(key);
  }
  if (!bytes) return bytes;
  local->put(key, *bytes);
  return bytes;
}

StorageFigures ThumbStore::capacity_options() {
  auto local = cache();
  return StorageFigures{local ? local->used_bytes() : 0, capacity_.load(), network_};
}

void ThumbStore::prefetch(const std::vector<std::string>& keys) {
  const std::uint64_t generation = ++prefetch_generation_;
  auto local = cache();
  if (!local) return;
  // Must be declared before the threads that release it: if an exception ends the function early,
  // reads is destroyed and joined first, while slots still exists.
  std::counting_semaphore<kShareReads> slots(kShareReads);
  std::vector<std::jthread> reads;
  auto self = shared_from_this();
  for (const auto& key : keys) {
    slots.acquire();
    // Tested after the wait, because a newer call may have arrived while all 4 slots were busy.
    // Reads already started still run to their end.
    if (prefetch_generation_.load() != generation) {
      slots.release();
      break;
    }
    if (local->contains(key)) {
      slots.release();
      continue;
    }
    reads.emplace_back([self, key, &slots] {
      if (auto bytes = self->read(key); !bytes)
        log::debug(kTarget, "could not prefetch a thumbnail", {{"error", bytes.error().display()}, {"key", key}});
      slots.release();
    });
  }
  reads.clear();  // joins every started read
}

void ThumbStore::set_capacity(std::uint64_t capacity_bytes) {
  // Stored first, so that a cache opened by the next line starts with the new capacity; one that
  // is already open gets it through its own set_capacity.
  capacity_.store(capacity_bytes);
  if (auto local = cache()) local->set_capacity(capacity_bytes);
}

}  // namespace vornelic::thumb_cache
