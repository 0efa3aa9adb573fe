#include "core/library/after_open.h"

#include "core/library/paths.h"
#include "core/library/repair.h"
#include "core/media_types/backfill.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/oplog/segments.h"
#include "core/oplog/snapshot_upkeep.h"

namespace vornelic::library::open {

namespace {
constexpr std::string_view kTarget = "vornelic_core::oplog::sync_loop";
}  // namespace

std::optional<oplog::Hlc> prune_snapshot(const std::vector<oplog::Hlc>& keys, std::uint64_t now_ms) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    const std::uint64_t age = now_ms > it->wall_ms ? now_ms - it->wall_ms : 0;
    if (age > kPruneSnapshotAgeMs) return *it;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> prune_limit(const oplog::SnapshotVector& vector, std::uint64_t catalog_version,
                                         const Uuid& own, std::optional<std::uint64_t> own_cursor) {
  if (vector.catalog_version != catalog_version) return std::nullopt;
  auto held = vector.devices.find(own);
  return std::min(held == vector.devices.end() ? 0 : held->second, own_cursor.value_or(0));
}

void after_open_passes(Library& library) {
  // The open's repair passes, when the loop asks for them again (an offline open
  // skipped them); both log their own failures.
  if (library.sync_loop_flag.exchange(false)) {
    repair::backfill_dimensions(*library.pool, library.root);
    media_types::backfill(library);
    library.sync_loop_counter.fetch_add(1);
  }
  if (auto pulled = oplog::reader::pull(library); !pulled)
    log::warn(kTarget, "op log: reading the share failed", {{"error", pulled.error().display()}});
  // Publishing this device's snapshot, pruning its segments, removing its old snapshots.
  oplog::snapshot_upkeep::run(library);
  const std::string own = device_sync_relative(library.op_device);
  if (auto r = oplog::prune::remove_stale_temporaries(library.root, own, library.clock->now_ms()); !r)
    log::warn(kTarget, "op log: pruning old segments failed",
              {{"error", LibraryError::io(library.root / own, r.error()).display()}});
}

}  // namespace vornelic::library::open
