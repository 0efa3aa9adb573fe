#pragma once
// Library: the open-library handle. Built once per open by open::build_library and
// then only shared (std::shared_ptr); nothing in it is replaced afterwards. Its
// mutable parts belong to subsystem state objects declared in their own headers
// (SyncState, ml_job::MlLeaseState), each field behind its own lock or atomic.
// The last holder closes the catalog pool; the application gives the analysis
// lease back when it lets the library go (switch, exit).
#include <filesystem>
#include <memory>
#include <utility>

#include "core/library/device_context.h"
#include "core/library/device_settings.h"
#include "core/library/initialize.h"
#include "core/library/manifest.h"
#include "core/library/ml_job.h"
#include "core/library/settings.h"
#include "core/library/sync_state.h"

// The handle carries the thumbnail store that the open builds; only that open and
// the store's users need its definition.
namespace vornelic::thumb_cache {
class ThumbStore;
}

namespace vornelic::library {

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

  // The op log's sync: the share link, the probe, the health, the time of the
  // last sync, each behind its own lock.
  SyncState sync;

  Manifest manifest;  // the effective manifest; its uuid is the library's id here
};

}  // namespace vornelic::library
