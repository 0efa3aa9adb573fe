#pragma once
// The map commands' work, open to the shell's vornelic-map URL handler, which
// answers the same resources as map_resource.
#include <string>
#include <string_view>

#include "app/ipc.h"
#include "app/map_state.h"
#include "core/map/error.h"

namespace vornelic::app::commands {

// The content of the basemap resource at `path` (a relative path such as
// "styles/positron" or "planet/<version>/3/4/2.pbf"), from the pack, the cache or
// upstream. Blocks (SQLite, network); never call it on the main thread.
[[nodiscard]] Result<std::string, map::MapError> map_resource_content(MapState& state, std::string_view path);

// {"code", "message"}: the error reply of every map command but the pack download.
Json map_error_json(const map::MapError& error);

// MapStorageStatus {pack_installed, pack_size_bytes, cache_bytes, cache_capacity_bytes}.
[[nodiscard]] Result<Json, map::MapError> map_storage_status_json(MapState& state);

}  // namespace vornelic::app::commands
