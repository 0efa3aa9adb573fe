#pragma once
// The snapshot steps of the after-open passes: publish this device's snapshot
// when one is due (its failure logged as the passes log it), and remove this
// device's old snapshots, strays and write temporaries. Blocking (the passes
// run on the blocking pool).
#include <cstdint>

#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::snapshot_upkeep {

void publish(library::Library& library);
[[nodiscard]] Result<void, library::LibraryError> remove_old_own_snapshots(library::Library& library);

}  // namespace vornelic::oplog::snapshot_upkeep
