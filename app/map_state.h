#pragma once
// MapState: the map commands' managed state, built at start-up without touching
// the disk: where the resource cache and the basemap pack live, the pack's
// download plan, the upstream tile server, and the MapCache opened by the first
// map command that needs it. The map needs no open library.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/download/model_download.h"
#include "core/download/model_files.h"
#include "core/map/cache.h"

namespace vornelic::app {

// The public vector-tile server the map asks for what neither pack nor cache has.
inline constexpr const char* kDefaultTileBaseUrl = "https://tiles.vornelic.app";
// Replaces the tile server (tests serve one on 127.0.0.1).
inline constexpr const char* kTilesUrlVariable = "VORNELIC_MAP_TILES_URL";

// The folder of the offline world map that comes with the program (default:
// the program's own folder); a folder without it is an install without one.
inline constexpr const char* kBundledPackDirVariable = "VORNELIC_MAP_BUNDLED_DIR";

inline constexpr const char* kPackFileName = "world-basemap.sqlite";
// The small world map built with the program (cmake/WorldBasemap.cmake): the
// offline pack until a fuller one is downloaded.
inline constexpr const char* kBundledPackFileName = "world-basemap-offline.sqlite";

class MapState {
 public:
  // Paths from the environment: <cache home>/vornelic/map-cache.sqlite and
  // <data home>/vornelic/map/, each under <TMPDIR or /tmp>/vornelic when its home
  // does not resolve; the upstream base from VORNELIC_MAP_TILES_URL, else
  // `default_base_url`; the bundled pack in VORNELIC_MAP_BUNDLED_DIR, else the
  // program's folder.
  static MapState create(std::string default_base_url);
  MapState(std::filesystem::path cache_file, model_download::ModelSet pack_plan, std::string upstream_base,
           std::filesystem::path bundled_pack_file = {});
  MapState(const MapState&) = delete;
  MapState& operator=(const MapState&) = delete;

  const std::filesystem::path& cache_file() const { return cache_options_.cache_file; }
  const model_download::ModelSet& pack_plan() const { return pack_plan_; }
  std::filesystem::path pack_file() const { return pack_plan_.models_dir / kPackFileName; }
  // Where the bundled pack is looked for; empty when there is none to look for.
  const std::filesystem::path& bundled_pack_file() const { return bundled_pack_file_; }
  const std::string& upstream_base() const { return cache_options_.upstream_base; }
  // Limits and clock of the cache to open; tests set them before the first command.
  map::MapCacheOptions& cache_options() { return cache_options_; }
  // Time limits of the pack download.
  model_download::DownloadLimits& download_limits() { return download_limits_; }

  // The shared MapCache, opened by the first call with the downloaded pack
  // attached when its file is there, else the bundled pack when its digest and
  // size are the ones pinned in the build; a failed open is tried again by the
  // next call.
  [[nodiscard]] Result<std::shared_ptr<map::MapCache>, map::MapError> cache();

 private:
  map::MapCacheOptions cache_options_;
  model_download::ModelSet pack_plan_;
  model_download::DownloadLimits download_limits_;
  std::filesystem::path bundled_pack_file_;
  std::mutex open_lock_;  // one opener at a time
  mutable std::mutex slot_lock_;
  std::shared_ptr<map::MapCache> cache_;
};

}  // namespace vornelic::app
