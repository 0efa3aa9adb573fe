#include "core/library/device_settings.h"

#include <mutex>

#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/worker_check.h"

namespace vornelic::library {

DeviceSettings DeviceSettings::read(const std::filesystem::path& local_folder) {
  auto path = local_folder / kDeviceSettingsFile;
  std::map<std::string, json::Value> map;
  auto text = util::read_file(path);
  if (text && util::is_valid_utf8(*text)) {
    // A plain parse: a key given twice keeps its last value, as the file's
    // readers always did.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
      for (auto& [k, v] : parsed.items()) map[k] = json::Value::parse(v.dump());
  }
  return DeviceSettings(std::move(path), std::move(map));
}

DeviceSettings::DeviceSettings(DeviceSettings&& other) noexcept
    : path_(std::move(other.path_)), map_(std::move(other.map_)) {}

std::optional<json::Value> DeviceSettings::get(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::string DeviceSettings::to_file_text(const std::map<std::string, json::Value>& map) {
  // A sorted-map JSON: nested objects are written in key order too.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : map) obj[k] = nlohmann::json::parse(v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  return obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool DeviceSettings::names_network_root(std::string_view root_text) const {
  auto value = get("network_root");
  return value && value->is_string() && value->get<std::string>() == root_text;
}

Result<void, LibraryError> DeviceSettings::set(std::string_view key, json::Value value) {
  // Writers queue here for the whole flush; readers only ever take lock_, for a
  // copy, so a reader (the main thread, say) never waits on the disk.
  util::expect_off_main_body("a device settings write");
  std::lock_guard flush(flush_lock_);
  std::map<std::string, json::Value> next;
  {
    std::shared_lock guard(lock_);
    next = map_;
  }
  next[std::string(key)] = std::move(value);
  auto written = util::atomic_file::write_file(path_, to_file_text(next));
  if (!written) return fail(LibraryError::io(written.error().path(), written.error().cause()));
  std::unique_lock guard(lock_);
  map_ = std::move(next);
  return {};
}

}  // namespace vornelic::library
