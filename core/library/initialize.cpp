#include "core/library/initialize.h"

#include <system_error>

#include <fmt/format.h>

#include "core/library/catalog_indexes.h"
#include "core/library/migrate.h"
#include "core/library/paths.h"

namespace vornelic::library::initialize {

namespace {
// SQLite's own ceiling on a mapping (Debian builds keep the default 0x7fff0000).
constexpr std::int64_t kCatalogMmapBytes = 0x7fff0000;
}  // namespace

std::filesystem::path catalog_path(const DeviceContext& context, const Uuid& library_uuid) {
  return paths::local_library_dir(context.local_data_dir, library_uuid) / kCatalogFileName;
}

db::PoolOptions catalog_pool_options(const std::filesystem::path& catalog_file) {
  db::PoolOptions o;
  o.connection.path = catalog_file;
  o.connection.create_if_missing = true;
  o.connection.busy_timeout = std::chrono::milliseconds(5'000);
  o.connection.statement_cache_capacity = 100;
  // Browsing reads pages all over a large catalog; through a mapping they come
  // straight from the OS page cache, shared by every connection, instead of a
  // read call each into a small per-connection cache.
  o.connection.pragmas.push_back(fmt::format("mmap_size = {}", kCatalogMmapBytes));
  // A row that INSERT OR REPLACE removes fires its delete triggers only so; the
  // browsing summary (catalog_indexes) counts through them.
  o.connection.pragmas.push_back("recursive_triggers = ON");
  o.max_connections = 10;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::milliseconds(30'000);
  o.idle_timeout = std::chrono::milliseconds(600'000);
  o.max_lifetime = std::chrono::milliseconds(1'800'000);
  o.test_before_acquire = true;
  o.slow_acquire_threshold = std::chrono::milliseconds(2'000);
  return o;
}

Result<CatalogPool, LibraryError> open_catalog(const DeviceContext& context, const Uuid& library_uuid) {
  const auto folder = paths::local_library_dir(context.local_data_dir, library_uuid);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // 0777 before the umask
  if (ec) return fail(LibraryError::io(folder, IoError{ec, {}}));
  auto pool = db::Pool::open(catalog_pool_options(folder / kCatalogFileName));
  if (!pool) return fail(pool.error());
  return std::move(*pool);
}

Result<void, LibraryError> migrate_catalog(db::Pool& pool) {
  auto r = migrate::migrate(pool);
  if (!r) return fail(LibraryError::migration(r.error().display()));
  if (auto indexes = catalog_indexes::ensure(pool); !indexes) return fail(LibraryError::database(indexes.error().display()));
  return {};
}

Result<CatalogPool, LibraryError> initialize_catalog(const DeviceContext& context, const Uuid& library_uuid) {
  auto pool = VORNELIC_TRY(open_catalog(context, library_uuid));
  if (auto r = migrate_catalog(*pool); !r) {
    pool->close();
    return fail(r.error());
  }
  return pool;
}

void discard_catalog(const DeviceContext& context, const Uuid& library_uuid, const CatalogPool& pool) {
  if (pool) pool->close();
  std::error_code ec;
  std::filesystem::remove_all(paths::local_library_dir(context.local_data_dir, library_uuid), ec);
}

}  // namespace vornelic::library::initialize
