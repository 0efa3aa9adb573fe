#pragma once
// The media-type back-fill of every library open: classifies the assets still
// marked 'pending', in batches, under the library's analysis lease.
#include <cstddef>
#include <vector>

#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::media_types {

inline constexpr std::size_t kBackfillBatch = 500;  // bounds one classification task's memory

// The ids of the pending assets; an id that is not a UUID fails the call.
[[nodiscard]] Result<std::vector<Uuid>, library::LibraryError> pending_ids(library::Library& library);

// The pass with its failure as a value; yields the number of rows classified.
[[nodiscard]] Result<std::size_t, library::LibraryError> try_backfill(library::Library& library);

// The open's step: try_backfill with its failure logged as "media type backfill
// failed". Blocking; never fails.
void backfill(library::Library& library);

}  // namespace vornelic::media_types
