#include "core/query/content_hash.h"

#include "core/library/library.h"

namespace vornelic::query::content_hash {

Result<std::optional<std::string>, library::LibraryError> asset_with_hash(library::Library& library,
                                                                          const hash::ContentHash& hash) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT id FROM assets WHERE original_hash = ?1");
  if (!st) return fail(st.error());
  st->bind_blob(1, hash.bytes);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

}  // namespace vornelic::query::content_hash
