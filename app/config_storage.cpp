/*
 * Locates, decodes and writes the application's config.json. Reading starts from the defaults and
 * lays the recognised keys over them, while writing encodes the whole configuration and replaces
 * the file under a process-wide lock. Mode names pass through the same text conversions both ways,
 * so what is written can be read back.
 */
#include "app/config_storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/observability/log.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"

namespace vornelic::app {

std::string_view to_string(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: return "system";
  }
  return "system";
}

std::string_view to_string(PerformanceMode mode) {
  switch (mode) {
    case PerformanceMode::auto_: return "auto";
    case PerformanceMode::light: return "light";
    case PerformanceMode::full: return "full";
  }
  return "auto";
}

// The match is exact and case-sensitive. Nothing is returned for other text, which leaves the
// caller to decide between rejecting the file and using a default.
std::optional<ThemeMode> parse_theme_mode(std::string_view text) {
  if (text == "light") return ThemeMode::light;
  if (text == "dark") return ThemeMode::dark;
  if (text == "system") return ThemeMode::system;
  return std::nullopt;
}

std::optional<PerformanceMode> parse_performance_mode(std::string_view text) {
  if (text == "auto") return PerformanceMode::auto_;
  if (text == "light") return PerformanceMode::light;
  if (text == "full") return PerformanceMode::full;
  return std::nullopt;
}

namespace config_storage {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::config_storage";

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// Every write goes through the same temp name, so two must not overlap.
std::mutex g_write_lock;

}  // namespace

std::optional<std::filesystem::path> config_path() {
  // An empty or relative value is ignored: "conf" leads to the home folder's .config, "/srv/conf"
  // to /srv/conf/vornelic/config.json.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "vornelic" / "config.json";
  if (auto home = home_dir()) return *home / ".config" / "vornelic" / "config.json";
  return std::nullopt;
}

// Keys not named here are skipped without error. A theme_mode of "blue" discards the whole file,
// library_root included, whereas a performance_mode of "fast" beside a theme_mode of "dark" gives
// auto and keeps dark.
AppConfig decode_app_config(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return AppConfig{};
  AppConfig config;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "library_root") {
      if (value.is_null()) {
        config.library_root.reset();
      } else if (value.is_string()) {
        config.library_root = std::filesystem::path(value.get<std::string>());
      } else {
        // Returns a fresh default object rather than config, so fields read before the bad one are
        // dropped as well.
        return AppConfig{};
      }
    } else if (key == "crash_reporting_opt_in" || key == "crash_reporting_prompted") {
      if (!value.is_boolean()) return AppConfig{};
      (key == "crash_reporting_opt_in" ? config.crash_reporting_opt_in : config.crash_reporting_prompted) =
          value.get<bool>();
    } else if (key == "theme_mode") {
      auto mode = value.is_string() ? parse_theme_mode(value.get_ref<const std::string&>()) : std::nullopt;
      if (!mode) return AppConfig{};
      config.theme_mode = *mode;
    } else if (key == "performance_mode") {
      // Lenient: an unknown mode only resets this field.
      auto mode = value.is_string() ? parse_performance_mode(value.get_ref<const std::string&>()) : std::nullopt;
      config.performance_mode = mode.value_or(PerformanceMode::auto_);
    }
  }
  return config;
}

AppConfig parse_app_config(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return AppConfig{};
  return decode_app_config(*bytes);
}

Result<std::string, std::string> encode_app_config(const AppConfig& config) {
  json::Value v = json::Value::object();
  // With no library the key is left out, which decoding reads the same way as null.
  if (config.library_root) {
    const std::string& root = config.library_root->native();
    // A Linux path may hold any bytes but JSON text must be UTF-8, so such a path is an error
    // rather than being stored altered.
    if (!util::is_valid_utf8(root)) return fail(std::string("path contains invalid UTF-8 characters"));
    v["library_root"] = root;
  }
  v["crash_reporting_opt_in"] = config.crash_reporting_opt_in;
  v["crash_reporting_prompted"] = config.crash_reporting_prompted;
  v["theme_mode"] = std::string(to_string(config.theme_mode));
  v["performance_mode"] = std::string(to_string(config.performance_mode));
  return json::to_pretty(v);
}

// The folder that holds path is made owner-only whatever it is, so path should lie in a folder
// meant for this file alone.
Result<void, std::string> write_app_config(const AppConfig& config, const std::filesystem::path& path) {
  // Encoding comes before the lock and before any change on disk, so a configuration that cannot
  // be encoded leaves the folder and the old file as they were.
  std::string text = VORNELIC_TRY(encode_app_config(config));
  std::lock_guard lock(g_write_lock);
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    // Needed even after creation: create_directories leaves an existing folder's mode alone and
    // gives a new one a mode that depends on the umask.
    if (::chmod(parent.c_str(), 0700) != 0) return fail(IoError::last().display());
  }
  // fsynced before the rename: a power loss must not leave an empty config.json.
  auto w = util::atomic_file::write_file(path, text, {.mode = 0600});
  if (!w) return fail(w.error().cause().display());
  return {};
}

// Works on a folder and file that already exist and creates neither. If the folder cannot be
// restricted, the file is not attempted.
void harden_permissions(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  if (::chmod(folder.c_str(), 0700) != 0) {
    log::warn(kTarget, "config folder not made owner-only",
              {{"error", IoError::last().display()}, {"folder", folder.string()}});
    return;
  }
  auto file = folder / "config.json";
  struct stat st {};
  // A config.json that is absent or not a regular file is passed over without a warning, as on a
  // first start.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::chmod(file.c_str(), 0600) != 0)
    log::warn(kTarget, "config folder not made owner-only",
              {{"error", IoError::last().display()}, {"folder", folder.string()}});
}

}  // namespace config_storage
}  // namespace vornelic::app
