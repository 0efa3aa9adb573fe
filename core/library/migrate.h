#pragma once
// The migration runner: brings a catalog to the newest embedded schema version.
#include <cstdint>
#include <optional>
#include <string>

#include "core/library/db/pool.h"
#include "core/util/result.h"

namespace vornelic::library::migrate {

// The runner's error; its text is what "migration error: ..." carries.
struct MigrateError {
  std::string message;
  const std::string& display() const { return message; }
};

// Creates `_catalog_migrations` if needed, refuses a dirty, newer or modified
// catalog (leaving it untouched), then applies every missing migration, each in
// its own transaction together with its bookkeeping row.
[[nodiscard]] Result<void, MigrateError> migrate(db::Pool& pool);

// Like migrate() but stops after `up_to` (tests build old catalogs with it).
[[nodiscard]] Result<void, MigrateError> migrate_to(db::Pool& pool, std::int64_t up_to);

// The highest version recorded in `_catalog_migrations`, none for a catalog
// without migrations.
[[nodiscard]] Result<std::optional<std::int64_t>, db::DbError> schema_version(db::Connection& conn);

inline constexpr std::int64_t kLatestVersion = 24;

}  // namespace vornelic::library::migrate
