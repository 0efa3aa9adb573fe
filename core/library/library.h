#pragma once
// Library: the open-library handle. Built once per open by open::build_library and
// then only shared (std::shared_ptr); nothing in it is replaced afterwards, its
// mutable parts sit behind the locks and atomics below. The last holder closes the
// catalog pool and gives back an analysis lease still held.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/device_context.h"
#include "core/library/device_settings.h"
#include "core/library/initialize.h"
#include "core/library/manifest.h"
#include "core/library/ml_job.h"
#include "core/library/settings.h"
#include "core/library/share_link.h"

// The handle carries the thumbnail store that the open builds; only that open and
// the store's users need its definition.
namespace vornelic::thumb_cache {
class ThumbStore;
}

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

struct SyncHealth {
  std::optional<FlushFailure> flush_failure;
  // Replaced by every pull that looked: empty when nothing is missing or a
  // snapshot can fill the gap.
  std::vector<CatchUpBlock> cannot_catch_up;
  std::map<std::pair<Uuid, std::uint64_t>, std::uint64_t> undecodable_lines;  // (device, segment) -> lines
};

struct Library {
  Library(std::filesystem::path root, initialize::CatalogPool pool, LibrarySettings::Map settings,
          DeviceSettings device_settings,
          DeviceIdentity device, std::shared_ptr<const Clock> clock, std::shared_ptr<thumb_cache::ThumbStore> thumbs,
          Manifest manifest)
      : root(std::move(root)),
        pool(std::move(pool)),
        settings(std::move(settings)),
        device_settings(std::move(device_settings)),
        device(std::move(device)),
        clock(std::move(clock)),
        op_device(this->device.id),
        thumbs(std::move(thumbs)),
        manifest(std::move(manifest)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::filesystem::path root;
  initialize::CatalogPool pool;
  LibrarySettings settings;  // the replicated settings, loaded at open
  DeviceSettings device_settings;
  DeviceIdentity device;  // this computer's effective identity in the library
  std::shared_ptr<const Clock> clock;
  Uuid op_device;
  std::shared_ptr<ml_job::MlLeaseState> ml_lease = std::make_shared<ml_job::MlLeaseState>();
  std::shared_ptr<thumb_cache::ThumbStore> thumbs;

  std::mutex flush_lock;  // one outbox flush at a time
  std::mutex pull_lock;   // one read of other devices' operation files at a time

  std::mutex share_link_lock;
  library::share_link::ShareLinkState share_link;
  std::mutex probe_lock;
  std::optional<library::share_link::ProbeHandle> probe;

  bool on_network_volume = false;  // read once at open; only such libraries are polled

  std::atomic<std::uint64_t> synced_at_ms{0};
  // Changes other devices caused, taken in since the open; the interface reloads
  // its views when it grows.
  std::atomic<std::uint64_t> remote_changes{0};
  // What the sync status shows beside the link: the last flush failure while
  // ops stay stuck in the outbox, and per device folder and segment the lines
  // this version could not read (a peer on a newer version).
  std::mutex sync_health_lock;
  SyncHealth sync_health;
  std::atomic<std::uint64_t> synced_at_saved_ms{0};
  // Owned by the sync loop; the flag asks its after-open task to rerun the repair
  // and media-type passes, and is cleared when the folder is declared offline.
  std::atomic<std::uint64_t> sync_loop_counter{0};
  std::atomic<bool> sync_loop_flag{false};

  Manifest manifest;  // the effective manifest; its uuid is the library's id here
};

}  // namespace vornelic::library
