/*
 * Derives folder paths from the XDG folders and TMPDIR. The functions differ in what they do when
 * no XDG folder resolves: some fall back to a temporary folder and so always give a path, others
 * give nullopt and leave the choice to the caller.
 */
#include "app/paths.h"

#include <cstdlib>

#include "core/util/user_dirs.h"

namespace vornelic::app {

std::optional<std::filesystem::path> home_dir() { return util::home_dir(); }

std::optional<std::filesystem::path> xdg_data_dir() { return util::xdg_data_dir(); }

std::filesystem::path crash_base_dir() {
  if (auto data = xdg_data_dir()) return *data / "vornelic";
  // An empty TMPDIR is skipped, since joining "" with the name would give a path relative to the
  // working directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp) / "vornelic";
  return "/tmp/vornelic";
}

std::filesystem::path panic_log_path() { return crash_base_dir() / "logs" / "panic.log"; }
std::filesystem::path crash_dir() { return crash_base_dir() / "crash"; }

std::optional<std::filesystem::path> local_data_dir() {
  if (auto data = xdg_data_dir()) return *data / "vornelic";
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_cache_dir() { return util::xdg_cache_dir(); }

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
