/*
 * Works out where the map's cache, basemap pack and upstream address come from, and opens the
 * cache on first use. MapState::create only settles paths and the address; MapState::cache opens
 * the file, attaches a pack and hands later callers the same object. open_lock_ lets one thread
 * open at a time, while slot_lock_ guards cache_ for brief reads and writes. Where both are held,
 * open_lock_ is taken first.
 */
#include "app/map_state.h"

#include <cstdlib>
#include <system_error>

#include "app/bundled_basemap.h"
#include "app/paths.h"
#include "app/state.h"
#include "core/download/model_catalogue.h"
#include "core/download/model_store.h"
#include "core/observability/log.h"
#include "core/util/user_dirs.h"

namespace vornelic::app {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::map";

std::filesystem::path bundled_pack_dir() {
  std::string dir = env_or_default(kBundledPackDirVariable, "");
  if (!dir.empty()) return dir;
  return util::program_dir();
}

// The bundled pack only as it was built: a file of another size or digest
// (damaged, or left from another build) would show whatever it holds.
bool bundled_pack_intact(const std::filesystem::path& file) {
  std::error_code ec;
  if (kBundledPackSha256.empty() || file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is compared first, so a file of the wrong length is refused without calling
  // is_installed.
  if (ec || size != kBundledPackSize || !model_store::is_installed(file, kBundledPackSha256)) {
    log::warn(kTarget, "the bundled basemap pack is not the one built with the program", {{"path", file.string()}});
    return false;
  }
  return true;
}

}  // namespace

MapState MapState::create(std::string default_base_url) {
  const std::filesystem::path temp = temp_base_dir();
  auto cache_home = xdg_cache_dir();
  std::filesystem::path cache_file = cache_home ? *cache_home / "vornelic" / "map-cache.sqlite" : temp / "map-cache.sqlite";
  auto data_home = xdg_data_dir();
  std::filesystem::path map_dir = data_home ? *data_home / "vornelic" / "map" : temp / "map";
  model_download::ModelSet plan{map_dir, {model_catalogue::basemap_pack()}};
  const auto bundled_dir = bundled_pack_dir();
  // An empty folder has to stay an empty path: joined with the file name it would be looked up in
  // the working directory.
  return MapState(std::move(cache_file), std::move(plan), env_or_default(kTilesUrlVariable, default_base_url),
                  bundled_dir.empty() ? std::filesystem::path() : bundled_dir / kBundledPackFileName);
}

MapState::MapState(std::filesystem::path cache_file, model_download::ModelSet pack_plan, std::string upstream_base,
                   std::filesystem::path bundled_pack_file)
    : pack_plan_(std::move(pack_plan)), bundled_pack_file_(std::move(bundled_pack_file)) {
  cache_options_.cache_file = std::move(cache_file);
  cache_options_.upstream_base = std::move(upstream_base);
}

Result<std::shared_ptr<map::MapCache>, map::MapError> MapState::cache() {
  {
    std::lock_guard slot(slot_lock_);
    if (cache_) return cache_;
  }
  std::lock_guard opening(open_lock_);
  {
    // Another thread may have finished opening during the wait for open_lock_; without this second
    // look the cache would be opened twice.
    std::lock_guard slot(slot_lock_);
    if (cache_) return cache_;
  }
  auto cache = VORNELIC_TRY(map::MapCache::open(cache_options_));
  std::error_code ec;
  // The bundled pack is checked only when the one at pack_file() is absent or does not attach.
  // With neither, the cache is still returned.
  if (!(std::filesystem::is_regular_file(pack_file(), ec) && cache->attach_pack(pack_file())) &&
      bundled_pack_intact(bundled_pack_file_))
    (void)cache->attach_pack(bundled_pack_file_);
  std::lock_guard slot(slot_lock_);
  cache_ = cache;
  return cache;
}

}  // namespace vornelic::app
