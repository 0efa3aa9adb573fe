#pragma once
// The People graph: pairs of people whose faces share a photo.
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::faces::ties {

// PersonTie array, most shared photos first, written out.
[[nodiscard]] Result<json::Text, library::LibraryError> person_ties(library::db::Pool& pool, bool include_hidden);

}  // namespace vornelic::faces::ties
