#include "core/library/after_open.h"

#include "core/derived/artifact_files.h"
#include "core/derived/ingest.h"
#include "core/import/sweep.h"
#include "core/library/paths.h"
#include "core/library/repair.h"
#include "core/media_types/backfill.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/oplog/segments.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_upkeep.h"
#include "core/oplog/store.h"
#include "core/query/buckets.h"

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

std::optional<std::uint64_t> prune_limit(const oplog::SnapshotVector& vector, std::int64_t catalog_version,
                                         const Uuid& own, std::optional<std::uint64_t> own_cursor) {
  if (vector.catalog_version != catalog_version) return std::nullopt;
  auto held = vector.devices.find(own);
  return std::min(held == vector.devices.end() ? 0 : held->second, own_cursor.value_or(0));
}

Result<std::uint64_t, LibraryError> prune_own_segments(Library& library) {
  const std::uint64_t now = library.clock->now_ms();
  const auto dir = snapshots_dir(library.root);
  auto keys = oplog::snapshot_share::list_snapshot_keys(library.root);
  if (!keys) return fail(LibraryError::io(dir, keys.error()));
  const auto chosen = prune_snapshot(*keys, now);
  if (!chosen) return std::uint64_t{0};
  auto vector = oplog::snapshot_share::read_vector(library.root, *chosen);
  if (!vector) return fail(LibraryError::io(dir, vector.error()));
  if (!*vector) return std::uint64_t{0};  // an older one is not tried in its place
  std::int64_t version = 0;
  std::optional<std::uint64_t> own_cursor;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    version = VORNELIC_TRY(oplog::store::catalog_version(*conn));
    if (VORNELIC_TRY(oplog::store::all_cursors(*conn)).contains(library.op_device))
      own_cursor = VORNELIC_TRY(oplog::store::cursor_of(*conn, library.op_device));
  }
  const auto limit = prune_limit(**vector, version, library.op_device, own_cursor);
  if (!limit || *limit == 0) return std::uint64_t{0};
  const std::string own = device_sync_relative(library.op_device);
  auto removed = oplog::prune::remove_segments_through(library.root, own, *limit);
  if (!removed) return fail(LibraryError::io(library.root / own, removed.error()));
  return *removed;
}

void after_open_passes(Library& library, jobs::PassRunner& runner) {
  // The open's repair pass, when the loop asks for it again (an offline open
  // skipped it); it logs its own failures.
  if (library.sync.open_passes_asked.exchange(false)) {
    repair::backfill_dimensions(*library.pool, library.root);
    library.sync.open_passes_runs.fetch_add(1);
  }
  if (auto pulled = oplog::reader::pull(library); !pulled)
    log::warn(kTarget, "op log: reading the share failed", {{"error", pulled.error().display()}});
  // Every kind, faces first; the first kind that fails leaves the rest for the next run.
  if (auto ingested = derived::ingest::ingest_all(library); !ingested)
    log::warn(kTarget, "op log: ingesting artifacts failed", {{"error", ingested.error().display()}});
  // After the pull, whose changes it would otherwise fill twice. Listings read
  // hours without a row from the assets meanwhile, so the open never waits on
  // it (a first fill of a million assets takes seconds).
  if (auto filled = query::buckets::fill_hour_samples(*library.pool); !filled)
    log::warn(kTarget, "day buckets: storing the hour samples failed", {{"error", filled.error().display()}});
  media_types::media_type_pass(runner, library);
  oplog::snapshot_upkeep::publish(library);
  if (auto r = prune_own_segments(library); !r)
    log::warn(kTarget, "op log: pruning old segments failed", {{"error", r.error().display()}});
  if (auto r = oplog::snapshot_upkeep::remove_old_own_snapshots(library); !r)
    log::warn(kTarget, "op log: cleaning up old snapshots failed", {{"error", r.error().display()}});
  const std::string own = device_sync_relative(library.op_device);
  if (auto r = oplog::prune::remove_stale_temporaries(library.root, own, library.clock->now_ms()); !r)
    log::warn(kTarget, "op log: pruning old segments failed",
              {{"error", LibraryError::io(library.root / own, r.error()).display()}});
  // The staging files of saves as copy and the copies of imports that a kill
  // left beside the originals (a running one's are locked and stay).
  if (!library.sync.leftovers_swept.exchange(true)) {
    const std::size_t swept = import::sweep::remove_stale_temporaries(library.root);
    if (swept != 0)
      log::info(kTarget, "removed what interrupted imports and saves as copy left", {{"count", std::to_string(swept)}});
  }
  for (derived::DerivedKind kind : derived::kAllDerivedKinds) {
    const auto folder = derived::artifact_dir(library, kind);
    if (auto r = derived::remove_stale_temporaries(folder, library.clock->now_ms()); !r)
      log::warn(kTarget, "derived: removing what interrupted writes left failed",
                {{"error", LibraryError::io(folder.path(), r.error()).display()}});
  }
}

}  // namespace vornelic::library::open
