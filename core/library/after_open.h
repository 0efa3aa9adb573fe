#pragma once
// The after-open passes the sync loop runs once a library is installed, again
// at most hourly while the share answers and when it comes back: the open's own
// repair passes when the loop asks for them, then reading the share and tidying
// this device's part of it (and, on the first run, what killed imports and
// saves as copy left in the library's folders). Every step runs even when an earlier one failed; a
// failure is a warning in the log and the next run tries again.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/jobs/pass_runner.h"
#include "core/library/library.h"
#include "core/oplog/bootstrap.h"
#include "core/oplog/hlc.h"

namespace vornelic::library::open {

// Only a snapshot older than this (30 days) lets this device's segments go.
inline constexpr std::uint64_t kPruneSnapshotAgeMs = 2'592'000'000;

// The snapshot whose vector decides the prune: walking the keys (ascending, of
// every device) from the newest back, the first strictly older than the limit
// (one dated in the future counts as new). Older ones are never looked at.
std::optional<oplog::Hlc> prune_snapshot(const std::vector<oplog::Hlc>& keys, std::uint64_t now_ms);

// How far this device's segments may go by that snapshot's vector: nothing when
// it was taken under another catalog version, else the lower of what it holds of
// this device (0 without an entry) and what this device read of its own folder
// (0 without a cursor row).
std::optional<std::uint64_t> prune_limit(const oplog::SnapshotVector& vector, std::int64_t catalog_version,
                                         const Uuid& own, std::optional<std::uint64_t> own_cursor);

// The prune step: lists the snapshots, reads the chosen one's vector and this
// catalog's version and own cursor, and removes this device's segments up to
// the limit (never the newest). Gives how many went.
[[nodiscard]] Result<std::uint64_t, LibraryError> prune_own_segments(Library& library);

// Blocking; runs off the runtime's workers (the loop starts it on the blocking pool).
// The media-type pass runs on `runner`.
void after_open_passes(Library& library, jobs::PassRunner& runner);

}  // namespace vornelic::library::open
