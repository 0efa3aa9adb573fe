/*
 * Keeps copies as files under a root folder, with an in-memory index deciding which to drop.
 * ThumbCache holds the lock for index work alone and deletes victims' files after releasing it, so
 * index and folder can differ for a moment, and get treats a file that has gone as a miss. The
 * index pairs a map by key with a map ordered by use number, whose lowest number is evicted first.
 * Opening replays the files found through the same record step that put uses.
 */
#include "core/thumb_cache/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/observability/log.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"

namespace vornelic::thumb_cache {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vornelic_core::thumb_cache::disk";

struct ScanRecord {
  std::string key;
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::uint64_t size = 0;
};

IoError from_ec(const std::error_code& ec) { return IoError{ec, {}}; }

// Recurses into subfolders, building keys from slash-joined names relative to the root. The first
// failure to list or stat ends the whole scan; a failed removal of a temporary file does not,
// because the next increment resets ec.
Result<void, IoError> scan_dir(const fs::path& dir, const std::string& prefix, std::vector<ScanRecord>& records) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(from_ec(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(from_ec(ec));
    const fs::path& path = it->path();
    const std::string name = util::lossy_utf8(path.filename().string());
    const std::string key = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(IoError::last());
    if (S_ISDIR(st.st_mode)) {
      VORNELIC_TRY_VOID(scan_dir(path, key, records));
      continue;
    }
    if (name.find(".tmp-") != std::string::npos) {
      fs::remove(path, ec);
      continue;
    }
    ScanRecord record{key, 0, 0, static_cast<std::uint64_t>(st.st_size)};
    // With nanoseconds out of range both parts stay 0, which dates the copy to 1970.
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
      record.seconds = st.st_mtim.tv_sec;
      record.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    records.push_back(std::move(record));
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // caught here.
  if (ec) return fail(from_ec(ec));
  return {};
}

}  // namespace

// Keeps entries_, order_ and used_bytes_ in step. The order_ node goes first because its number is
// read from the map entry.
void CacheIndex::remove(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.seq);
  used_bytes_ -= it->second.size_bytes;
  entries_.erase(it);
}

std::vector<std::string> CacheIndex::evict_until(std::uint64_t incoming) {
  std::vector<std::string> victims;
  while (used_bytes_ + incoming > capacity_bytes_ && !order_.empty()) {
    // A copy, since remove erases the order_ node that holds the string.
    std::string key = order_.begin()->second;
    remove(key);
    victims.push_back(std::move(key));
  }
  return victims;
}

std::vector<std::string> CacheIndex::insert(const std::string& key, std::uint64_t size_bytes) {
  // Dropping an old entry first keeps its bytes from counting twice and keeps the key out of the
  // eviction below.
  remove(key);
  if (size_bytes > capacity_bytes_) return {key};
  auto victims = evict_until(size_bytes);
  ++last_seq_;
  entries_[key] = Entry{size_bytes, last_seq_};
  order_.emplace(last_seq_, key);
  used_bytes_ += size_bytes;
  return victims;
}

bool CacheIndex::touch(const std::string& key) {
  ++last_seq_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  order_.erase(it->second.seq);
  it->second.seq = last_seq_;
  order_.emplace(last_seq_, key);
  return true;
}

Result<std::shared_ptr<ThumbCache>, IoError> ThumbCache::open(const fs::path& dir, std::uint64_t capacity_bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(from_ec(ec));
  std::vector<ScanRecord> records;
  VORNELIC_TRY_VOID(scan_dir(dir, "", records));
  std::stable_sort(records.begin(), records.end(), [](const ScanRecord& a, const ScanRecord& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
  });
  auto cache = std::make_shared<ThumbCache>(dir, capacity_bytes);
  // Oldest first, so trimming falls on the oldest. With a capacity of 100 and copies of 60, 50 and
  // 30, the 60 is deleted when the 50 comes in (110 is too much), and 50 and 30 stay.
  for (const auto& record : records) cache->record(record.key, record.size);
  return cache;
}

fs::path ThumbCache::key_path(std::string_view key) const {
  fs::path path = root_;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    path /= std::string(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

void ThumbCache::record(const std::string& key, std::uint64_t size_bytes) {
  std::vector<std::string> victims;
  {
    std::lock_guard guard(lock_);
    victims = index_.insert(key, size_bytes);
  }
  delete_files(victims);
}

void ThumbCache::delete_files(const std::vector<std::string>& keys) const {
  for (const auto& key : keys) {
    std::error_code ec;
    fs::remove(key_path(key), ec);
  }
}

bool ThumbCache::contains(const std::string& key) const {
  std::lock_guard guard(lock_);
  return index_.contains(key);
}

std::uint64_t ThumbCache::used_bytes() const {
  std::lock_guard guard(lock_);
  return index_.used_bytes();
}

std::optional<std::string> ThumbCache::get(const std::string& key) {
  if (!contains(key)) return std::nullopt;
  const fs::path path = key_path(key);
  auto bytes = util::read_file(path);
  if (!bytes || bytes->empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    std::lock_guard guard(lock_);
    index_.remove(key);
    return std::nullopt;
  }
  {
    // The key may have been evicted during the unlocked read; touch then returns false and the
    // bytes are still served.
    std::lock_guard guard(lock_);
    index_.touch(key);
  }
  // The modification time carries the use order to the next opening.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // Sets the modification time and leaves the access time alone. A failure is only logged, so the
  // hit still counts.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (!fd.valid() || ::futimens(fd.get(), times) != 0) {
    log::debug(kTarget, "could not mark a cached file as used",
               {{"error", IoError::last().display()}, {"path", util::lossy_utf8(path.string())}});
  }
  return std::move(*bytes);
}

void ThumbCache::put(const std::string& key, std::string_view bytes) {
  const fs::path path = key_path(key);
  auto failed = [&](const std::string& error) {
    log::warn(kTarget, "could not fill the thumbnail cache",
              {{"error", error}, {"path", util::lossy_utf8(path.string())}});
  };
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failed(from_ec(ec).display());
  }
  // Flushed before it is renamed: after a power loss the cache holds the whole
  // picture or none, never an empty file under the key.
  if (auto written = util::atomic_file::write_file(path, bytes); !written && !written.error().in_place())
    return failed(written.error().display());
  // Also reached when the write reported an error but in_place() is true. If the copy exceeds the
  // capacity, record gets this key back as a victim and deletes the file just written.
  record(key, bytes.size());
}

void ThumbCache::set_capacity(std::uint64_t capacity_bytes) {
  std::vector<std::string> victims;
  {
    std::lock_guard guard(lock_);
    index_.set_capacity(capacity_bytes);
    // With nothing coming in, this only trims to the new capacity; raising it evicts nothing.
    victims = index_.evict_until(0);
  }
  delete_files(victims);
}

}  // namespace vornelic::thumb_cache
