#pragma once
// Managed states of neighbouring subsystems that the shell registers at
// start-up and passes to their commands. They carry only what exists so far.
#include <string>

namespace vornelic::app {

// The running video proxy builds (empty at start-up).
struct VideoProxyBuilds {};

// The map commands' state: built without opening anything.
struct MapState {
  std::string tile_base_url;
  static MapState create(std::string default_base_url) { return MapState{std::move(default_base_url)}; }
};

// The public vector-tile server the map falls back to.
inline constexpr const char* kDefaultTileBaseUrl = "https://tiles.vornelic.app";

}  // namespace vornelic::app
