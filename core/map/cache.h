#pragma once
// MapCache: the map's three sources of basemap resources, one per process — the
// device-local resource cache (an SQLite file bounded by a byte capacity and
// trimmed least recently used first), the optional read-only basemap pack, and
// the settings of upstream requests with their offline back-off clock.
//
// Both SQLite files hold the table `resources` (key, data, size, stored_at,
// used_at); data is always one gzip stream of the resource as served.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/library/db/pool.h"
#include "core/map/error.h"
#include "core/map/upstream.h"
#include "core/util/unix_time.h"

namespace vornelic::map {

struct MapCacheOptions {
  std::filesystem::path cache_file;
  std::string upstream_base;                 // trailing "/" removed on open
  std::uint64_t capacity_bytes = 256'000'000;
  // Upstream requests. No map resource comes near the body limit; it stops a
  // server that never ends its answer from filling memory for the whole time limit.
  UpstreamLimits upstream{std::chrono::milliseconds(5'000), std::chrono::milliseconds(20'000), 64u << 20};
  std::int64_t offline_backoff_ms = 30'000;
  // The largest content a stored resource may inflate to.
  std::size_t max_content_bytes = 64u << 20;
  std::function<std::int64_t()> clock = util::now_unix_ms;
};

struct CachedResource {
  std::string data;  // the stored gzip stream
  std::int64_t stored_at = 0;
};

class MapCache {
 public:
  // Creates the cache file's folder and opens (or creates) the file with its
  // table and index. A file that is not a readable SQLite database is replaced by
  // a new, empty one (logged). Error: code "storage".
  [[nodiscard]] static Result<std::shared_ptr<MapCache>, MapError> open(MapCacheOptions options);
  MapCache(const MapCache&) = delete;
  MapCache& operator=(const MapCache&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::uint64_t capacity_bytes() const { return options_.capacity_bytes; }
  const MapCacheOptions& options() const { return options_; }
  std::int64_t now() const { return options_.clock(); }

  // The cache rows. touch_and_get sets the row's used_at to `now`.
  [[nodiscard]] Result<std::optional<CachedResource>, library::db::DbError> touch_and_get(const std::string& key,
                                                                                           std::int64_t now);
  // Stores one resource (replacing a row of that key) and evicts least recently
  // used rows until the total fits the capacity, all in one transaction. A
  // resource larger than the whole capacity is not stored.
  [[nodiscard]] Result<void, library::db::DbError> put(const std::string& key, std::string_view data,
                                                       std::int64_t now);
  // Removes the row when it is still the one written at `stored_at` (a row that
  // another request has replaced meanwhile stays).
  [[nodiscard]] Result<void, library::db::DbError> remove_stored(const std::string& key, std::int64_t stored_at);
  [[nodiscard]] Result<std::uint64_t, library::db::DbError> stored_bytes();
  [[nodiscard]] Result<void, library::db::DbError> clear();

  // Opens the file as the basemap pack: it must be SQLite with a `resources`
  // table (an empty one passes). On success it replaces any pack attached
  // before; on failure the warning "could not open the basemap pack" is logged
  // and the attached pack stays. True when attached.
  bool attach_pack(const std::filesystem::path& path);
  bool has_pack() const;
  // The attached pack's file; nothing without a pack.
  std::optional<std::filesystem::path> pack_path() const;
  // The pack row's data; nothing without a pack or without the row.
  [[nodiscard]] Result<std::optional<std::string>, library::db::DbError> read_pack(const std::string& key);

  // Until this instant no upstream request is made.
  std::int64_t offline_until() const;
  void set_offline_until(std::int64_t when);

 private:
  MapCache(MapCacheOptions options, std::shared_ptr<library::db::Pool> store);

  MapCacheOptions options_;
  std::string base_url_;
  std::shared_ptr<library::db::Pool> store_;
  mutable std::shared_mutex pack_lock_;  // held only to copy or replace the handle
  std::shared_ptr<library::db::Pool> pack_;
  std::filesystem::path pack_path_;
  mutable std::mutex offline_lock_;
  std::int64_t offline_until_ = INT64_MIN;
};

}  // namespace vornelic::map
