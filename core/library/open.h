#pragma once
// Opening a library: from a folder holding `.vornelic/library.json` to the shared
// Library handle. The boot-time open runs the same steps and reports each one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/library/device_context.h"
#include "core/library/device_settings.h"
#include "core/library/error.h"
#include "core/library/library.h"
#include "core/library/root_claim.h"
#include "core/library/synced_at.h"
#include "core/util/result.h"

namespace vornelic::library::open {

// statfs type numbers of network volumes (compared as 32-bit values).
inline constexpr std::uint32_t kNetworkFilesystemTypes[] = {
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x6969,      // NFS
    0x65735546,  // FUSE
};

inline constexpr std::uint64_t kThumbCacheCapacities[] = {1'000'000'000, 2'000'000'000, 5'000'000'000,
                                                          10'000'000'000};
inline constexpr std::uint64_t kDefaultThumbCacheCapacity = 2'000'000'000;

struct OpenTarget {
  const std::filesystem::path& root;
  const DeviceContext& context;
  bool start_offline = false;
  bool on_network_volume = false;
};

// Called with "open_library", "migrate_database" and "repair_details" as each
// stage of the open is done (the boot tracker's steps).
using StepDone = std::function<void(std::string_view step)>;

// The whole open sequence. Blocking: the caller runs it as a task off the
// interface thread. Whatever a failing step had opened is released.
[[nodiscard]] Result<std::shared_ptr<Library>, LibraryError> open_library(const std::filesystem::path& root,
                                                                          const DeviceContext& context,
                                                                          const StepDone& step_done = {});

// Assembles the handle from a claim. Used by the open, by creation and by the
// offline open.
[[nodiscard]] Result<std::shared_ptr<Library>, LibraryError> build_library(const OpenTarget& target,
                                                                           root_claim::ClaimResult claim);

// True for the network types above and for a volume whose type cannot be read.
bool is_network_filesystem(const VolumeProbe& probe, const std::filesystem::path& root);

std::shared_ptr<thumb_cache::ThumbStore> thumb_store_for(const OpenTarget& target, const Uuid& library_uuid,
                                                         const DeviceSettings& device_settings);


}  // namespace vornelic::library::open
