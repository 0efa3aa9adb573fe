/*
 * Wraps the two snapshot steps so that each ends in its own way: publishing turns a failure into a
 * warning and the caller goes on, while the removal hands its failure back.
 */
#include "core/oplog/snapshot_upkeep.h"

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_writer.h"
#include "core/oplog/store.h"

namespace vornelic::oplog::snapshot_upkeep {

namespace {

using library::LibraryError;
constexpr std::string_view kTarget = "vornelic_core::oplog::sync_loop";

Result<std::int64_t, LibraryError> current_version(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  return store::catalog_version(*conn);
}

}  // namespace

void publish(library::Library& library) {
  if (auto r = snapshot_writer::write_snapshot(library); !r)
    log::warn(kTarget, "op log: writing a snapshot failed", {{"error", r.error().display()}});
}

Result<void, LibraryError> remove_old_own_snapshots(library::Library& library) {
  // The version is read before a file is touched, so a catalog that cannot be read ends the step
  // with the folder as it was.
  const std::int64_t version = VORNELIC_TRY(current_version(library));
  auto done = snapshot_share::remove_old_snapshots(library.root, library.op_device, version, library.clock->now_ms());
  if (!done) return fail(LibraryError::io(library::snapshots_dir(library.root), done.error()));
  return {};
}

}  // namespace vornelic::oplog::snapshot_upkeep
