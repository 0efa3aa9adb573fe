#pragma once
// A browsing reply read in parts on several catalog connections at once. Each
// part runs in a read transaction of its own and is told the change stamps it
// saw; the caller puts the parts together only when they saw the state its own
// first read saw (catalog_indexes), and reads on one connection otherwise.
#include <cstddef>
#include <functional>
#include <vector>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/query/capture_extremes.h"
#include "core/util/result.h"

namespace vornelic::query::side_by_side {

// How many parts `items` make with at least `per_part` each: within the
// foreground pool's threads and half the catalog pool, so that other requests
// still find connections. 1 means: read it on one connection.
std::size_t parts_for(const library::db::Pool& pool, std::size_t items, std::size_t per_part);

using PartBody = std::function<Result<void, library::LibraryError>(std::size_t part, library::db::Connection& conn,
                                                                   const BrowseStamps& seen)>;

// Runs body for every part in [0, parts) on the foreground pool, each on a
// connection of its own inside a deferred transaction, and returns when all
// have ended: the first failure by part order, or nothing.
[[nodiscard]] Result<void, library::LibraryError> run(library::db::Pool& pool, std::size_t parts, const PartBody& body);

}  // namespace vornelic::query::side_by_side
