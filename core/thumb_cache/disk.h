#pragma once
// ThumbCache: this computer's copies of files of one library's hidden folder,
// kept for libraries on a network volume. Bounded by a byte capacity and trimmed
// least recently used first. Nothing but the copies is kept on disk: the index is
// rebuilt from the folder at every opening, the copies' modification times
// standing for their last use. All operations are blocking file work.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

// The in-memory index. Not locked itself: ThumbCache holds its lock around it.
class CacheIndex {
 public:
  explicit CacheIndex(std::uint64_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

  // Records the key as the newest use; returns the keys evicted for it, oldest
  // first. An item larger than the whole capacity is not kept: the result is
  // the key itself.
  std::vector<std::string> insert(const std::string& key, std::uint64_t size_bytes);
  // Makes the key the newest use; false when it is not present.
  bool touch(const std::string& key);
  void remove(const std::string& key);
  // Evicts oldest uses until `incoming` more bytes fit.
  std::vector<std::string> evict_until(std::uint64_t incoming);

  void set_capacity(std::uint64_t capacity_bytes) { capacity_bytes_ = capacity_bytes; }
  bool contains(const std::string& key) const { return entries_.contains(key); }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  std::uint64_t last_seq() const { return last_seq_; }

 private:
  struct Entry {
    std::uint64_t size_bytes = 0;
    std::uint64_t seq = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> order_;  // first = least recently used
  std::uint64_t capacity_bytes_ = 0;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t last_seq_ = 0;
};

class ThumbCache {
 public:
  // Creates the folder as needed, removes leftover temporary files and indexes
  // the copies found, oldest modification first, trimming them to the capacity.
  [[nodiscard]] static Result<std::shared_ptr<ThumbCache>, IoError> open(const std::filesystem::path& dir,
                                                                         std::uint64_t capacity_bytes);

  // The copy's bytes on a hit (marking it used); nothing on a miss. An
  // unreadable or empty copy is a miss and is forgotten.
  std::optional<std::string> get(const std::string& key);
  // Stores a copy; failures are logged and leave the index as it was.
  void put(const std::string& key, std::string_view bytes);
  bool contains(const std::string& key) const;
  void set_capacity(std::uint64_t capacity_bytes);
  std::uint64_t used_bytes() const;

  std::filesystem::path key_path(std::string_view key) const;
  const std::filesystem::path& root() const { return root_; }

  explicit ThumbCache(std::filesystem::path root, std::uint64_t capacity_bytes)
      : root_(std::move(root)), index_(capacity_bytes) {}

 private:
  void record(const std::string& key, std::uint64_t size_bytes);
  void delete_files(const std::vector<std::string>& keys) const;

  std::filesystem::path root_;
  mutable std::mutex lock_;  // never held across file work
  CacheIndex index_;
};

}  // namespace vornelic::thumb_cache
