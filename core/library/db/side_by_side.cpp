/*
 * Splits a read across pooled connections: parts_for picks the part count, and run executes the
 * parts in parallel, with one error slot per part so that threads never share one.
 */
#include "core/library/db/side_by_side.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/compute/pools.h"
#include "core/library/db/transaction.h"

namespace vornelic::library::db::side_by_side {

std::size_t parts_for(const Pool& pool, std::size_t items, std::size_t per_part) {
  const std::size_t connections = std::max<std::size_t>(1, pool.options().max_connections / 2);
  // With 1000 items, 300 per part, 8 threads and 10 connections this is min(3, 8, 5) = 3; 0 items
  // still give 1.
  return std::max<std::size_t>(
      1, std::min({items / std::max<std::size_t>(1, per_part), compute::pools_snapshot().foreground_threads, connections}));
}

Result<void, LibraryError> run(Pool& pool, std::size_t parts, const PartBody& body) {
  std::vector<std::optional<LibraryError>> errors(parts);
  auto one = [&](std::size_t part) -> Result<void, LibraryError> {
    auto conn = pool.acquire();
    if (!conn) return fail(LibraryError(conn.error()));
    // Declared after conn, so tx is destroyed before the connection goes back to the pool.
    auto tx = Transaction::deferred(**conn);
    if (!tx) return fail(LibraryError(tx.error()));
    return body(part, **conn);
  };
  compute::foreground_parallel_for(parts, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      if (auto r = one(p); !r) errors[p] = r.error();
    }
  });
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

}  // namespace vornelic::library::db::side_by_side
