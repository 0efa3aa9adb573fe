#pragma once
// Starting a catalog from a snapshot: when this catalog has never read another
// device's operation files, or some device's next needed file has been pruned
// from the share, the newest snapshot of this catalog's version that leaves no
// gap replaces the replicated tables (albums, members, journalled people,
// settings, field clocks, waiting ops) in one transaction, the cursors become
// the snapshot's vector, the clock moves past the snapshot's key and this
// device's unsent ops are applied again on top. The share reader calls it on
// every pull, holding the pull lock, before it reads any segment.
//
// The snapshot comes from another computer: it is opened read-only and
// immutable with its schema untrusted, must pass quick_check and hold exactly
// the six tables with this catalog's columns (no view, trigger or virtual
// table), and is checked again once copied and attached; otherwise refused.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/library/error.h"
#include "core/oplog/hlc.h"
#include "core/oplog/snapshot_share.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog {

using Cursors = std::map<Uuid, std::uint64_t>;
// Device folder on the share -> lowest sequence number present there.
using FirstSegments = std::map<Uuid, std::uint64_t>;

namespace bootstrap {

inline constexpr std::string_view kLoadingFileName = "snapshot-loading.sqlite";

// True when some device's next needed file has been pruned from the share.
bool snapshot_needed(const Cursors& cursors, const FirstSegments& first);
// True when the snapshot matches this catalog's version and leaves no gap.
bool snapshot_usable(const ListedSnapshot& snapshot, std::int64_t catalog_version, const FirstSegments& first);
// The usable snapshot with the greatest key (of equal keys the later listed).
std::optional<ListedSnapshot> newest_snapshot(const std::vector<ListedSnapshot>& snapshots,
                                              std::int64_t catalog_version, const FirstSegments& first);

struct StartOptions {
  // Called at named points ("checked", "copied", "tables", "drained",
  // "replaced" just before the commit, "committed") so that tests can stop the
  // process there and the benchmark can time the steps.
  std::function<void(std::string_view)> at_stage;
};

// True when the catalog was started from a snapshot; false when no start was
// needed or no snapshot fits (the catalog is untouched). Blocking; the caller
// holds the library's pull lock. After the commit, failures of the clean-up
// (detaching, removing the local copy, reloading the settings) are logged and
// the start still counts as done. Also keeps library.sync.health's cannot_catch_up:
// every device whose needed segments are gone while no snapshot fits, empty
// otherwise.
[[nodiscard]] Result<bool, library::LibraryError> start_from_snapshot(library::Library& library,
                                                                      const FirstSegments& first,
                                                                      const StartOptions& options = {});

}  // namespace bootstrap
}  // namespace vornelic::oplog
