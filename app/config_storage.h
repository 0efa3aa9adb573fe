#pragma once
// config.json: the five application choices that belong to no library.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::app {

enum class ThemeMode { light, dark, system };
enum class PerformanceMode { auto_, light, full };

std::string_view to_string(ThemeMode mode);
std::string_view to_string(PerformanceMode mode);
std::optional<ThemeMode> parse_theme_mode(std::string_view text);
std::optional<PerformanceMode> parse_performance_mode(std::string_view text);

struct AppConfig {
  std::optional<std::filesystem::path> library_root{};
  bool crash_reporting_opt_in = false;
  bool crash_reporting_prompted = false;
  ThemeMode theme_mode = ThemeMode::system;
  PerformanceMode performance_mode = PerformanceMode::auto_;

  bool operator==(const AppConfig&) const = default;
};

namespace config_storage {

// $XDG_CONFIG_HOME/vornelic/config.json (absolute XDG only), else ~/.config/vornelic.
std::optional<std::filesystem::path> config_path();

// Never fails: anything unreadable or invalid gives the defaults (an unknown
// performance_mode only resets that field).
AppConfig parse_app_config(const std::filesystem::path& path);
AppConfig decode_app_config(std::string_view bytes);
// The exact text written to the file.
[[nodiscard]] Result<std::string, std::string> encode_app_config(const AppConfig& config);

// Folder 0700, file 0600, written through a temporary beside it. Error text is the cause.
[[nodiscard]] Result<void, std::string> write_app_config(const AppConfig& config, const std::filesystem::path& path);

// Restricts the folder and config.json to their owner; failures are only logged.
void harden_permissions(const std::filesystem::path& folder);

}  // namespace config_storage
}  // namespace vornelic::app
