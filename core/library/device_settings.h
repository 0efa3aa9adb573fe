#pragma once
// DeviceSettings: this computer's own settings for one library, never shared. One
// JSON object in device_settings.json in the library's local folder, held in
// memory and rewritten whole on every change.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::library {

inline constexpr std::string_view kDeviceSettingsFile = "device_settings.json";

class DeviceSettings {
 public:
  // A missing, unreadable or malformed file reads as empty settings.
  static DeviceSettings read(const std::filesystem::path& local_folder);

  DeviceSettings(DeviceSettings&& other) noexcept;
  DeviceSettings(const DeviceSettings&) = delete;
  DeviceSettings& operator=(const DeviceSettings&) = delete;

  std::optional<json::Value> get(std::string_view key) const;
  // Whether "network_root" holds exactly `root_text` (the offline open's match).
  bool names_network_root(std::string_view root_text) const;
  // Writes the whole file before returning; on failure memory and file keep the
  // previous settings and the error names the temporary file. Readers keep
  // seeing the previous settings until the file is in place, and never wait
  // for the write.
  [[nodiscard]] Result<void, LibraryError> set(std::string_view key, json::Value value);

  const std::filesystem::path& path() const { return path_; }

  // The file form: two-space indentation, keys ascending, no final newline.
  static std::string to_file_text(const std::map<std::string, json::Value>& map);

 private:
  DeviceSettings(std::filesystem::path path, std::map<std::string, json::Value> map)
      : path_(std::move(path)), map_(std::move(map)) {}

  std::filesystem::path path_;
  mutable std::shared_mutex lock_;  // guards map_, never held across the disk
  std::mutex flush_lock_;           // one writer at a time, for its whole flush
  std::map<std::string, json::Value> map_;
};

}  // namespace vornelic::library
