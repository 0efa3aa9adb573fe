#pragma once
// Permanent deletion of assets: the original file, the catalog rows and the
// thumbnail files.
#include <cstdint>
#include <vector>

#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::asset_mutations {

// Blocking. For each listed asset still in the catalog: removes the original
// (confined to the root; an original already gone is fine), then its rows in one
// transaction together with the journalled "file_removed" op, then its thumbnail
// files (best effort). The original goes first so
// that a failure never leaves a file without a row, which a reconcile would import
// again. Returns the number of assets purged.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> purge(library::Library& library,
                                                                 const std::vector<Uuid>& ids);

}  // namespace vornelic::query::asset_mutations
