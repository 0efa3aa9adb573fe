#pragma once
// The snapshot steps of the after-open passes, each logging its own failure as
// a warning and never stopping the next: publish this device's snapshot when
// one is due; remove this device's segments that the newest snapshot older
// than 30 days (of any device, of this catalog's version) and this device's
// own cursor both hold; remove this device's old snapshots, strays and write
// temporaries. Blocking (the passes run on the blocking pool).
#include <cstdint>

#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::snapshot_upkeep {

// A snapshot strictly older than this lets segments go.
inline constexpr std::uint64_t kPruneAgeMs = 2'592'000'000;

void publish(library::Library& library);
// How many segments went (the newest always stays).
[[nodiscard]] Result<std::uint64_t, library::LibraryError> prune_own_segments(library::Library& library);
[[nodiscard]] Result<void, library::LibraryError> remove_old_own_snapshots(library::Library& library);

// The three in that order, failures logged.
void run(library::Library& library);

}  // namespace vornelic::oplog::snapshot_upkeep
