/*
 * Finds folders by asking the environment first: the XDG lookups share one helper, which falls
 * back on the home folder and gives nothing when that is unknown too.
 */
#include "core/util/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vornelic::util {
namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback_under_home) {
  // An unset, empty or relative value such as "cache" falls through to the home folder.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (auto h = home_dir()) return *h / fallback_under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  // getpwuid returns storage that later calls may overwrite, so the path is copied out at once.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> xdg_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace vornelic::util
