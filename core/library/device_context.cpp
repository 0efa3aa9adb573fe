/*
 * Implements the system-backed volume probe and clock, and assembles them with the device identity
 * into a DeviceContext.
 */
#include "core/library/device_context.h"

#include <sys/statfs.h>

#include <chrono>

namespace vornelic::library {

Result<std::int64_t, IoError> SystemVolumeProbe::filesystem_type(const std::filesystem::path& path) const {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return fail(IoError::last());
  return static_cast<std::int64_t>(st.f_type);
}

std::uint64_t SystemClock::now_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock 5 ms before 1970 gives -5, which the unsigned cast alone would turn into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<DeviceContext, LibraryError> DeviceContext::create(const std::filesystem::path& local_data_dir,
                                                          std::string_view device_name) {
  // A failure to load or create the identity returns here, before any context exists.
  DeviceIdentity identity = VORNELIC_TRY(DeviceIdentity::load_or_create(local_data_dir, device_name));
  return DeviceContext{
      local_data_dir,
      local_data_dir / "thumbnail-cache",
      std::move(identity),
      std::make_shared<SystemVolumeProbe>(),
      std::make_shared<SystemClock>(),
  };
}

}  // namespace vornelic::library
