#include "core/library/catalog_indexes.h"

#include "core/library/db/transaction.h"

namespace vornelic::library::catalog_indexes {

namespace {

// Each leads with deleted_at so that the planner, which without statistics
// believes "deleted_at IS NULL" to be selective, still prefers them over
// idx_assets_deleted: the equality and the sort order come from one index.
constexpr IndexDefinition kIndexes[] = {
    // Timeline pages, date buckets, memories: live assets by capture time. favorite
    // and rating make the bucket samples' scans index-only.
    {"idx_browse_capture",
     "CREATE INDEX IF NOT EXISTS idx_browse_capture ON assets(deleted_at, capture_time DESC, id, favorite, rating)"},
    // Recents: live assets by import time.
    {"idx_browse_imported", "CREATE INDEX IF NOT EXISTS idx_browse_imported ON assets(deleted_at, imported_at DESC, id)"},
    // Trash: deletion time with the id tie-break.
    {"idx_browse_trash", "CREATE INDEX IF NOT EXISTS idx_browse_trash ON assets(deleted_at DESC, id)"},
    // Bucket samples: the few live assets that a favourite mark or a rating moves
    // ahead of (or behind) the newest-first order.
    {"idx_browse_marked",
     "CREATE INDEX IF NOT EXISTS idx_browse_marked ON assets(capture_time DESC, id) "
     "WHERE deleted_at IS NULL AND NOT (favorite IS 0 AND rating IS NULL)"},
};

}  // namespace

std::span<const IndexDefinition> definitions() { return kIndexes; }

Result<void, db::DbError> ensure(db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(db::Transaction::immediate(*conn));
  for (const auto& index : kIndexes) VORNELIC_TRY_VOID(conn->exec(index.sql));
  return tx.commit();
}

}  // namespace vornelic::library::catalog_indexes
