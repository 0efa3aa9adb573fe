/*
 * Runs a catalog read in parts on the foreground pool, giving each body its own connection,
 * transaction and the stamps read there. Errors are kept by part, so the one reported does not
 * depend on timing.
 */
#include "core/query/side_by_side.h"

#include <algorithm>
#include <optional>

#include "core/compute/parallel_for.h"
#include "core/compute/pools.h"
#include "core/library/db/transaction.h"
#include "core/page/errors.h"

namespace vornelic::query::side_by_side {

using page::catalog;

// For 1000 items at 128 each, 8 threads and 10 connections, the smallest of 7, 8 and 5 wins: 5
// parts. The lower bounds of 1 prevent a division by zero and a result of no parts.
std::size_t parts_for(const library::db::Pool& pool, std::size_t items, std::size_t per_part) {
  const std::size_t connections = std::max<std::size_t>(1, pool.options().max_connections / 2);
  return std::max<std::size_t>(
      1, std::min({items / std::max<std::size_t>(1, per_part), compute::pools_snapshot().foreground_threads, connections}));
}

Result<void, library::LibraryError> run(library::db::Pool& pool, std::size_t parts, const PartBody& body) {
  std::vector<std::optional<library::LibraryError>> errors(parts);
  auto one = [&](std::size_t part) -> Result<void, library::LibraryError> {
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
    // Read inside the transaction, so the stamps describe the same snapshot the body reads.
    const auto seen = VORNELIC_TRY(read_stamps(*conn));
    return body(part, *conn, seen);
  };
  compute::foreground_parallel_for(parts, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      // Each part writes only its own slot, so no lock is needed, and a failure does not stop the
      // others.
      if (auto r = one(p); !r) errors[p] = r.error();
    }
  });
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

}  // namespace vornelic::query::side_by_side
