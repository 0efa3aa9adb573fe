#pragma once
// SyncState: what the op log's sync keeps about an open library (the share link,
// the probe in flight, the health the sync status shows, the time of the last
// sync). Owned by the Library; each field that several threads change sits in a
// Guarded with its own lock, or is an atomic.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/share_link.h"
#include "core/util/guarded.h"
#include "core/util/uuid.h"

namespace vornelic::library {

struct FlushFailure {
  std::string error;
  std::uint64_t since_ms = 0;  // the first failure of this run
  std::uint64_t last_ms = 0;
};

// A peer's segments that this catalog still needs are gone from the share, and
// no snapshot there was taken under this catalog's version to start from: this
// device cannot catch up with that peer until one is.
struct CatchUpBlock {
  Uuid device;                      // whose folder lacks them
  std::uint64_t needed_segment = 0;  // the next one this catalog would read
  std::uint64_t first_segment = 0;   // the lowest one still there
  std::uint64_t catalog_version = 0;                // this catalog's
  std::vector<std::uint64_t> snapshot_versions;     // those of the snapshots there, ascending
};

// What the sync status shows beside the link: the last flush failure while ops
// stay stuck in the outbox, and per device folder and segment the lines this
// version could not read (a peer on a newer version).
struct SyncHealth {
  std::optional<FlushFailure> flush_failure;
  // Replaced by every pull that looked: empty when nothing is missing or a
  // snapshot can fill the gap.
  std::vector<CatchUpBlock> cannot_catch_up;
  std::map<std::pair<Uuid, std::uint64_t>, std::uint64_t> undecodable_lines;  // (device, segment) -> lines
  // Ops refused for a clock too far ahead of this device's (see oplog::kMaxClockLeadMs).
  std::map<std::pair<Uuid, std::uint64_t>, std::uint64_t> ahead_of_clock;  // (device, segment) -> ops
  // Entries at a segment's number that could not be read as one (a FIFO, a
  // folder, a link, a file too large or locked): the stepped-over ones stay
  // listed, the locked one until it is read.
  std::map<std::pair<Uuid, std::uint64_t>, std::string> unreadable_segments;  // (device, segment) -> cause
};

struct SyncState {
  SyncState() = default;
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // These two guard no field but a whole step: one outbox flush at a time, one
  // read of other devices' operation files at a time.
  std::mutex flush_lock;
  std::mutex pull_lock;

  util::Guarded<share_link::ShareLinkState> link;
  util::Guarded<std::optional<share_link::ProbeHandle>> probe;  // a check that outlived its limit
  util::Guarded<SyncHealth> health;

  bool on_network_volume = false;  // set once at open; only such libraries are polled

  std::atomic<std::uint64_t> synced_at_ms{0};
  std::atomic<std::uint64_t> synced_at_saved_ms{0};  // the value last written to the device settings
  // Changes other devices caused (and rows a reconcile removed), taken in since
  // the open; the interface reloads its views when it grows.
  std::atomic<std::uint64_t> remote_changes{0};
  // Wall ms: when the last whole-library walk began, and when a local folder
  // watch last stopped seeing changes. What changed after the later of the two
  // and before a new watch is in place is looked at by that watch first.
  std::atomic<std::int64_t> tree_walk_started_ms{0};
  std::atomic<std::int64_t> watch_ended_ms{0};

  // Owned by the sync loop: the flag asks its after-open task to rerun the repair
  // and media-type passes (cleared when the folder is declared offline), the
  // counter counts the runs that took it.
  std::atomic<bool> open_passes_asked{false};
  std::atomic<std::uint64_t> open_passes_runs{0};
  // Set once the first after-open run has swept what killed imports and saves
  // as copy left in the library's folders (a walk of the whole tree).
  std::atomic<bool> leftovers_swept{false};
};

}  // namespace vornelic::library
