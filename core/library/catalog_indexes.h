#pragma once
// Indexes that serve the browsing queries, kept outside the numbered migrations.
//
// The schema version is read by more than this program's migration runner: a
// snapshot is only usable by a device whose catalog has the same version, and an
// older program refuses a catalog with a migration it does not know. A migration
// 21 would therefore cut this device off from its peers' snapshots (and them from
// its). Indexes change no row and no query result, so they are created here, with
// IF NOT EXISTS, every time a catalog is migrated; a catalog without them (a peer's
// snapshot, an older program's file) still answers every query, only slower.
#include <span>
#include <string_view>

#include "core/library/db/pool.h"
#include "core/util/result.h"

namespace vornelic::library::catalog_indexes {

struct IndexDefinition {
  std::string_view name;
  std::string_view sql;  // CREATE INDEX IF NOT EXISTS ...
};

std::span<const IndexDefinition> definitions();

// Creates every index that is missing, in one transaction.
[[nodiscard]] Result<void, db::DbError> ensure(db::Pool& pool);

}  // namespace vornelic::library::catalog_indexes
