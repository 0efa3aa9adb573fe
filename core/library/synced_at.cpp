/*
 * The in-memory time moves on each call, while the setting is rewritten only once the saved one is
 * far enough away.
 */
#include "core/library/synced_at.h"

#include "core/library/library.h"
#include "core/observability/log.h"

namespace vornelic::library::open {

void record_synced_at(Library& library, std::uint64_t now_ms) {
  library.sync.synced_at_ms.store(now_ms);
  const std::uint64_t saved = library.sync.synced_at_saved_ms.load();
  // Measured in both directions, so the unsigned subtraction can't wrap and a clock set back by an
  // hour still gets saved.
  const std::uint64_t gap = now_ms > saved ? now_ms - saved : saved - now_ms;
  if (saved != 0 && gap < kSyncedAtSaveIntervalMs) return;
  library.sync.synced_at_saved_ms.store(now_ms);
  if (auto r = library.device_settings.set("sync.synced_at_ms", json::Value(now_ms)); !r)
    log::warn("vornelic_core::library::share_status", "op log: could not keep the time of the last sync",
              {{"error", r.error().display()}});
}

}  // namespace vornelic::library::open
