#pragma once
// Opening, creating and discarding this computer's catalog of a library:
// <local data directory>/libraries/<library uuid>/catalog.db.
//
//   auto pool = VORNELIC_TRY(initialize::open_catalog(context, manifest.library_uuid));
//   VORNELIC_TRY_VOID(initialize::migrate_catalog(*pool));   // or initialize_catalog()
#include <filesystem>
#include <memory>

#include "core/library/db/pool.h"
#include "core/library/device_context.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library::initialize {

using CatalogPool = std::shared_ptr<db::Pool>;

inline constexpr const char* kCatalogFileName = "catalog.db";

// <local>/libraries/<uuid>/catalog.db
std::filesystem::path catalog_path(const DeviceContext& context, const Uuid& library_uuid);

// The catalog's pool settings (10 connections, 30 s acquire timeout, WAL, foreign
// keys, 5 s busy timeout, 100 cached statements ...) for a catalog file.
db::PoolOptions catalog_pool_options(const std::filesystem::path& catalog_file);

// Creates the library's local folder and opens the pool on catalog.db (creating an
// empty database); runs no migration. Io {folder} when the folder cannot be made,
// Database when the file cannot be opened as a database.
[[nodiscard]] Result<CatalogPool, LibraryError> open_catalog(const DeviceContext& context, const Uuid& library_uuid);

// Runs the migration runner (its error becomes LibraryError::Migration), then
// creates the browsing indexes that live outside the migrations (Database).
[[nodiscard]] Result<void, LibraryError> migrate_catalog(db::Pool& pool);

// open_catalog, then migrate_catalog; on a migration error the pool is closed.
[[nodiscard]] Result<CatalogPool, LibraryError> initialize_catalog(const DeviceContext& context,
                                                                   const Uuid& library_uuid);

// Closes the pool (waiting for every connection to come back) and removes the
// library's local folder with everything in it. Never fails. The caller must not
// hold a connection of this pool.
void discard_catalog(const DeviceContext& context, const Uuid& library_uuid, const CatalogPool& pool);

}  // namespace vornelic::library::initialize
