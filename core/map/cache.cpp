/*
 * Stores map resources as blobs in an SQLite file held to a byte capacity, and reads a second,
 * optional SQLite file as the pack. Calls on either file take a connection from its pool and
 * return the first database error through VORNELIC_TRY. Reading a cached row stamps used_at, which
 * put later sorts by to choose what to evict, and hands out stored_at, which remove_stored needs
 * to recognise the same row. The pack handle and the back-off time each have their own lock, apart
 * from the databases.
 */
#include "core/map/cache.h"

#include <sqlite3.h>

#include <system_error>

#include "core/library/db/transaction.h"
#include "core/map/store.h"
#include "core/observability/log.h"

namespace vornelic::map {
namespace {

using library::db::DbError;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vornelic_app_lib::commands::map";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS resources ("
    "key TEXT PRIMARY KEY, data BLOB NOT NULL, size INTEGER NOT NULL, "
    "stored_at INTEGER NOT NULL, used_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS resources_used_at ON resources (used_at)";

// The file is not a database, or its pages are damaged: nothing in it can be
// read back, so a new cache is the only way to a working map.
bool unreadable(const DbError& e) {
  // Extended SQLite codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) masks
  // to 11, SQLITE_CORRUPT.
  const int primary = e.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Result<std::shared_ptr<library::db::Pool>, DbError> open_cache_store(const fs::path& file) {
  auto pool = VORNELIC_TRY(open_store(file, true));
  auto conn = VORNELIC_TRY(pool->acquire());
  // SQLite can accept a file at open and notice only at a statement that it is no database, so
  // running the schema also brings out the errors that unreadable() looks for.
  VORNELIC_TRY_VOID(conn->exec(kSchema));
  return pool;
}

// The side files must go with the main one: a leftover journal could be applied to the new
// database of the same name. Errors are ignored here, and the caller goes by the result of its
// next open.
void remove_database_files(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(fs::path(file.string() + suffix), ec);
  }
}

std::string blob_text(const std::vector<std::uint8_t>& blob) { return std::string(blob.begin(), blob.end()); }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

MapCache::MapCache(MapCacheOptions options, std::shared_ptr<library::db::Pool> store)
    : options_(std::move(options)), store_(std::move(store)) {
  // Callers join with "/" themselves, so a base ending in "tiles//" is cut to "tiles"; one made
  // only of slashes becomes empty.
  base_url_ = options_.upstream_base;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::shared_ptr<MapCache>, MapError> MapCache::open(MapCacheOptions options) {
  // Refers into options, so it must not be used after options is moved in the return.
  const fs::path& file = options.cache_file;
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(MapError::storage(ec.message()));
  }
  auto store = open_cache_store(file);
  // Only damage justifies deleting the file. After other errors, such as a lock or missing
  // permission, its rows may still be good, so it stays and the error is returned. The new start
  // is tried once.
  if (!store && unreadable(store.error())) {
    log::warn(kTarget, "the map cache database is unreadable, starting a new one",
              {{"path", file.string()}, {"err", store.error().display()}});
    remove_database_files(file);
    store = open_cache_store(file);
  }
  if (!store) return fail(MapError::storage(store.error()));
  return std::shared_ptr<MapCache>(new MapCache(std::move(options), std::move(*store)));
}

Result<std::optional<CachedResource>, DbError> MapCache::touch_and_get(const std::string& key, std::int64_t now) {
  auto conn = VORNELIC_TRY(store_->acquire());
  // Stamping and reading in one statement leaves no gap in which an eviction could remove the row
  // between the two.
  auto st = VORNELIC_TRY(conn->prepare("UPDATE resources SET used_at = ? WHERE key = ? RETURNING data, stored_at"));
  st.bind(1, now).bind(2, key);
  if (!VORNELIC_TRY(st.step())) return std::optional<CachedResource>();
  CachedResource row{blob_text(st.column_blob(0)), st.column_int64(1)};
  VORNELIC_TRY_VOID(st.run());  // finishes the UPDATE
  return std::optional<CachedResource>(std::move(row));
}

Result<void, DbError> MapCache::put(const std::string& key, std::string_view data, std::int64_t now) {
  // Such a resource would push out the other rows and then itself. Skipping it counts as success,
  // and an older row under the key stays.
  if (data.size() > options_.capacity_bytes) return {};
  auto conn = VORNELIC_TRY(store_->acquire());
  // Takes the write lock at once, so no other writer can change the rows between the total, the
  // choice of victims and the commit.
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  {
    auto st = VORNELIC_TRY(conn->prepare(
        "INSERT OR REPLACE INTO resources (key, data, size, stored_at, used_at) VALUES (?, ?, ?, ?, ?)"));
    VORNELIC_TRY_VOID(st.bind(1, key)
                          .bind_blob(2, as_bytes(data))
                          .bind(3, static_cast<std::int64_t>(data.size()))
                          .bind(4, now)
                          .bind(5, now)
                          .run());
  }
  std::int64_t total = 0;
  {
    auto st = VORNELIC_TRY(conn->prepare("SELECT COALESCE(SUM(size), 0) FROM resources"));
    total = VORNELIC_TRY(st.single_int64());
  }
  // SQLite integers are signed; without this clamp a capacity above INT64_MAX would turn negative
  // and empty the cache.
  const std::int64_t capacity =
      options_.capacity_bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                       : static_cast<std::int64_t>(options_.capacity_bytes);
  std::int64_t excess = total - capacity;
  if (excess >= 1) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    {
      // Victims are collected before any is deleted, so the scan never runs over a table that is
      // changing. With capacity 100 and total 130, oldest rows of 20 and 25 take excess from 30 to
      // 10 to -15: both go and 85 remains. The key settles equal times.
      auto st = VORNELIC_TRY(conn->prepare("SELECT key, size FROM resources ORDER BY used_at, key"));
      while (excess > 0 && VORNELIC_TRY(st.step())) {
        rows.emplace_back(st.column_text(0), st.column_int64(1));
        excess -= rows.back().second;
      }
    }
    auto del = VORNELIC_TRY(conn->prepare("DELETE FROM resources WHERE key = ?"));
    for (const auto& [victim, size] : rows) {
      VORNELIC_TRY_VOID(del.bind(1, victim).run());
      // SQLite refuses new bindings on a statement that has run and was not reset.
      del.reset();
    }
  }
  return tx.commit();
}

Result<void, DbError> MapCache::remove_stored(const std::string& key, std::int64_t stored_at) {
  auto conn = VORNELIC_TRY(store_->acquire());
  auto st = VORNELIC_TRY(conn->prepare("DELETE FROM resources WHERE key = ? AND stored_at = ?"));
  return st.bind(1, key).bind(2, stored_at).run();
}

Result<std::uint64_t, DbError> MapCache::stored_bytes() {
  auto conn = VORNELIC_TRY(store_->acquire());
  // SUM over no rows is NULL, which COALESCE turns into 0 for an empty cache.
  auto st = VORNELIC_TRY(conn->prepare("SELECT COALESCE(SUM(size), 0) FROM resources"));
  std::int64_t total = VORNELIC_TRY(st.single_int64());
  return total < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(total);
}

Result<void, DbError> MapCache::clear() {
  auto conn = VORNELIC_TRY(store_->acquire());
  return conn->exec("DELETE FROM resources");
}

bool MapCache::attach_pack(const fs::path& path) {
  auto probe = [&]() -> Result<std::shared_ptr<library::db::Pool>, DbError> {
    auto pool = VORNELIC_TRY(open_store(path, false));
    {
      // The query is the real test: a file without the table fails at prepare, while an empty
      // table just yields no row.
      auto conn = VORNELIC_TRY(pool->acquire());
      auto st = VORNELIC_TRY(conn->prepare("SELECT 1 FROM resources LIMIT 1"));
      (void)VORNELIC_TRY(st.step());
    }
    return pool;
  }();
  if (!probe) {
    log::warn(kTarget, "could not open the basemap pack", {{"path", path.string()}, {"err", probe.error().display()}});
    return false;
  }
  // Locked only after the probe, so readers don't wait for file work. Handle and path change
  // together, and pack_path() can't see one without the other.
  std::unique_lock lock(pack_lock_);
  pack_ = std::move(*probe);
  pack_path_ = path;
  return true;
}

std::optional<fs::path> MapCache::pack_path() const {
  std::shared_lock lock(pack_lock_);
  if (!pack_) return std::nullopt;
  return pack_path_;
}

bool MapCache::has_pack() const {
  std::shared_lock lock(pack_lock_);
  return pack_ != nullptr;
}

Result<std::optional<std::string>, DbError> MapCache::read_pack(const std::string& key) {
  std::shared_ptr<library::db::Pool> pack;
  {
    // The copied handle keeps the pool alive, so attach_pack can swap packs while this read
    // finishes on the old one.
    std::shared_lock lock(pack_lock_);
    pack = pack_;
  }
  if (!pack) return std::optional<std::string>();
  auto conn = VORNELIC_TRY(pack->acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT data FROM resources WHERE key = ?"));
  st.bind(1, key);
  if (!VORNELIC_TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(blob_text(st.column_blob(0)));
}

std::int64_t MapCache::offline_until() const {
  std::lock_guard lock(offline_lock_);
  return offline_until_;
}

void MapCache::set_offline_until(std::int64_t when) {
  std::lock_guard lock(offline_lock_);
  // The last caller wins, even with an earlier instant than the one in force.
  offline_until_ = when;
}

}  // namespace vornelic::map
