#pragma once
// One read split into parts on several catalog connections at once, each part
// in a read transaction of its own. The parts may see different states of the
// catalog (a write can commit between their starts): a caller puts them
// together only when each saw the state its own first read saw.
#include <cstddef>
#include <functional>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library::db::side_by_side {

// How many parts `items` make with at least `per_part` each: within the
// foreground pool's threads and half the catalog pool, so that other requests
// still find connections. 1 means: read it on one connection.
std::size_t parts_for(const Pool& pool, std::size_t items, std::size_t per_part);

using PartBody = std::function<Result<void, LibraryError>(std::size_t part, Connection& conn)>;

// Runs body for every part in [0, parts) on the foreground pool, each on a
// connection of its own inside a deferred transaction, and returns when all
// have ended: the first failure by part order, or nothing.
[[nodiscard]] Result<void, LibraryError> run(Pool& pool, std::size_t parts, const PartBody& body);

}  // namespace vornelic::library::db::side_by_side
