#include "core/oplog/snapshot_upkeep.h"

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/segments.h"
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

Result<std::uint64_t, LibraryError> prune_own_segments(library::Library& library) {
  const std::uint64_t now = library.clock->now_ms();
  const auto dir = library::snapshots_dir(library.root);
  auto keys = snapshot_share::list_snapshot_keys(library.root);
  if (!keys) return fail(LibraryError::io(dir, keys.error()));
  const Hlc* chosen = nullptr;
  for (auto it = keys->rbegin(); it != keys->rend(); ++it) {
    const std::uint64_t age = it->wall_ms > now ? 0 : now - it->wall_ms;
    if (age > kPruneAgeMs) {
      chosen = &*it;
      break;
    }
  }
  if (!chosen) return std::uint64_t{0};
  auto vector = snapshot_share::read_vector(library.root, *chosen);
  if (!vector) return fail(LibraryError::io(dir, vector.error()));
  if (!*vector) return std::uint64_t{0};  // an older one is not tried in its place
  std::uint64_t own_cursor = 0;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    if (VORNELIC_TRY(store::catalog_version(*conn)) != (*vector)->catalog_version) return std::uint64_t{0};
    own_cursor = VORNELIC_TRY(store::cursor_of(*conn, library.op_device));
  }
  auto held = (*vector)->devices.find(library.op_device);
  const std::uint64_t limit = std::min(held == (*vector)->devices.end() ? 0 : held->second, own_cursor);
  if (limit == 0) return std::uint64_t{0};
  const std::string own = library::device_sync_relative(library.op_device);
  auto removed = prune::remove_segments_through(library.root, own, limit);
  if (!removed) return fail(LibraryError::io(library.root / own, removed.error()));
  return *removed;
}

Result<void, LibraryError> remove_old_own_snapshots(library::Library& library) {
  const std::int64_t version = VORNELIC_TRY(current_version(library));
  auto done = snapshot_share::remove_old_snapshots(library.root, library.op_device, version, library.clock->now_ms());
  if (!done) return fail(LibraryError::io(library::snapshots_dir(library.root), done.error()));
  return {};
}

void run(library::Library& library) {
  publish(library);
  if (auto r = prune_own_segments(library); !r)
    log::warn(kTarget, "op log: pruning old segments failed", {{"error", r.error().display()}});
  if (auto r = remove_old_own_snapshots(library); !r)
    log::warn(kTarget, "op log: cleaning up old snapshots failed", {{"error", r.error().display()}});
}

}  // namespace vornelic::oplog::snapshot_upkeep
