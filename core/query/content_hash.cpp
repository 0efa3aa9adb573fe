#include "core/query/content_hash.h"

#include "core/library/library.h"

namespace vornelic::query::content_hash {

Result<std::optional<std::string>, library::LibraryError> asset_with_hash(library::Library& library,
                                                                          const hash::ContentHash& hash) {
  auto db_error = [](const library::db::DbError& e) { return library::LibraryError::database(e.display()); };
  auto conn = library.pool->acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto st = (*conn)->prepare("SELECT id FROM assets WHERE original_hash = ?1");
  if (!st) return fail(db_error(st.error()));
  st->bind_blob(1, hash.bytes);
  auto row = st->step();
  if (!row) return fail(db_error(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

}  // namespace vornelic::query::content_hash
