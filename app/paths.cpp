#include "app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vornelic::app {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback_under_home) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (auto h = home_dir()) return *h / fallback_under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdg_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path crash_base_dir() {
  if (auto data = xdg_data_dir()) return *data / "vornelic";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp) / "vornelic";
  return "/tmp/vornelic";
}

std::filesystem::path panic_log_path() { return crash_base_dir() / "logs" / "panic.log"; }
std::filesystem::path crash_dir() { return crash_base_dir() / "crash"; }

std::optional<std::filesystem::path> local_data_dir() {
  if (auto data = xdg_data_dir()) return *data / "vornelic";
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temp_base_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp ? tmp : "/tmp") / "vornelic";
}

std::optional<std::filesystem::path> thumbnail_cache_dir() {
  if (auto cache = xdg_cache_dir()) return *cache / "vornelic" / "thumbnail-cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> view_cache_dir() {
  if (auto cache = xdg_cache_dir()) return *cache / "vornelic" / "view-cache";
  return std::nullopt;
}

}  // namespace vornelic::app
