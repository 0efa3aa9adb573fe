#include "core/query/side_by_side.h"

#include "core/library/db/side_by_side.h"

namespace vornelic::query::side_by_side {

std::size_t parts_for(const library::db::Pool& pool, std::size_t items, std::size_t per_part) {
  return library::db::side_by_side::parts_for(pool, items, per_part);
}

Result<void, library::LibraryError> run(library::db::Pool& pool, std::size_t parts, const PartBody& body) {
  return library::db::side_by_side::run(pool, parts, [&](std::size_t part, library::db::Connection& conn)
                                                         -> Result<void, library::LibraryError> {
    const auto seen = VORNELIC_TRY(read_stamps(conn));
    return body(part, conn, seen);
  });
}

}  // namespace vornelic::query::side_by_side
