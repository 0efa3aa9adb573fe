#pragma once
// DeviceContext: what one process knows about this computer, built once at start-up
// and handed to every library open: local folders, identity, volume probe, clock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/library/error.h"
#include "core/library/manifest.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::library {

// File-system type number (statfs f_type) of the volume holding a path.
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  [[nodiscard]] virtual Result<std::int64_t, IoError> filesystem_type(const std::filesystem::path& path) const = 0;
};

class SystemVolumeProbe final : public VolumeProbe {
 public:
  Result<std::int64_t, IoError> filesystem_type(const std::filesystem::path& path) const override;
};

// Wall-clock time in Unix milliseconds; 0 for a clock set before 1970.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
};

struct DeviceContext {
  std::filesystem::path local_data_dir;
  std::filesystem::path thumb_cache_dir;
  DeviceIdentity identity;
  std::shared_ptr<const VolumeProbe> volume_probe;
  std::shared_ptr<const Clock> clock;

  // Loads or creates device.json; thumbnail cache defaults to <local>/thumbnail-cache.
  [[nodiscard]] static Result<DeviceContext, LibraryError> create(const std::filesystem::path& local_data_dir,
                                                                  std::string_view device_name);
};

}  // namespace vornelic::library
