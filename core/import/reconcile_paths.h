#pragma once
// The paths other devices named in their ops: files they added (queued until
// the file shows on the share) and assets they deleted for good (queued until
// the file is gone here too). The short pass of the folder watcher works both
// queues off without walking the tree; the whole-tree pass settles the removed
// ones at its end.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/import/reconcile.h"
#include "core/oplog/store.h"

namespace vornelic::import::reconcile_paths {

using reconcile::ReconcileContext;
using reconcile::ReconcileRun;
using reconcile::ReconcileStats;

// The queued added paths whose file has arrived are indexed in place (or
// recognised by content), the removed paths whose file is gone are settled.
// Sends nothing when there is nothing to do. Fails with ShareUnreachable when
// the library folder does not answer; then both queues stay as they are.
asio::awaitable<Result<ReconcileStats, library::LibraryError>> drain_added_paths(ReconcileContext context,
                                                                                 ReconcileRun run);

// The rows whose file is gone (nothing at the path, following links), in their
// order. Blocking.
std::vector<oplog::RemovedPathRow> gone_removed_paths(const std::filesystem::path& root,
                                               const std::vector<oplog::RemovedPathRow>& rows);

// Drops the rows from the local catalog as far as they still stand for the
// deleted asset: a trashed row of that content is purged, a live one marked
// missing; rows imported or trashed after the deletion stay. False, with
// nothing touched, when the share does not answer. Blocking.
[[nodiscard]] Result<bool, library::LibraryError> settle_removed_paths(const ReconcileContext& context,
                                                                       const std::vector<oplog::RemovedPathRow>& rows,
                                                                       ReconcileStats& stats);

}  // namespace vornelic::import::reconcile_paths
