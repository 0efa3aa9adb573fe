#pragma once
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/pool.h"
#include "core/oplog/op.h"

namespace vornelic::testing {

// Every row of the query, columns joined by "|" (as in oplog_fixture.h).
std::vector<std::string> rows(library::db::Pool& pool, std::string_view sql);

// The convergence harness: the replicated rows of a catalog keyed by what every
// device shares, the rows only one of two dumps has, and applying ops as remote
// ones would arrive (shuffled, some twice, in batches of transactions, through
// their JSON text when asked).
std::vector<std::string> replicated(library::db::Pool& pool);
// The analysis results of a catalog keyed by content hash: each kind's status,
// text lines, tags, media types, search texts, faces with their boxes and
// embeddings, and which artifacts the catalog holds as the share's.
std::vector<std::string> derived_rows(library::db::Pool& pool);
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b);
void apply_in_batches(library::db::Pool& pool, std::vector<oplog::Op> ops, std::mt19937_64& rng, bool through_json);

}  // namespace vornelic::testing
