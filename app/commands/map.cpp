// The map's commands: geotagged assets, basemap resources, the storage status,
// the cache clearing and the pack download. None but the geo points needs an
// open library.
#include "app/commands/map.h"

#include "app/commands/commands.h"
#include "app/commands/download.h"
#include "core/library/library.h"
#include "core/download/model_download.h"
#include "core/map/resolver.h"
#include "core/query/geo.h"

namespace vornelic::app::commands {

Result<std::string, map::MapError> map_resource_content(MapState& state, std::string_view path) {
  auto cache = VORNELIC_TRY(state.cache());
  auto rp = map::parse_resource_path(path);
  if (!rp) return fail(map::MapError::invalid_path(rp.error()));
  return map::resolve(*cache, *rp);
}

Json map_error_json(const map::MapError& error) {
  Json out = Json::object();
  out["code"] = std::string(error.code_name());
  out["message"] = error.message;
  return out;
}

Result<Json, map::MapError> map_storage_status_json(MapState& state) {
  auto cache = VORNELIC_TRY(state.cache());
  auto cached = cache->stored_bytes();
  if (!cached) return fail(map::MapError::storage(cached.error()));
  Json out = Json::object();
  // The downloaded pack; the bundled one is always there and covers less.
  out["pack_installed"] = cache->pack_path() == state.pack_file();
  out["pack_size_bytes"] = state.pack_plan().files.front().size_bytes;
  out["cache_bytes"] = *cached;
  out["cache_capacity_bytes"] = cache->capacity_bytes();
  return out;
}

CommandResult albums_geo_points(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto points = VORNELIC_TRY(as_reply(query::geo::geo_points(*library->pool)));
  return query::geo::geo_points_json(points);
}

// Replies with the resource's bytes as a binary value, not JSON.
CommandResult map_resource(CommandCall& call) {
  auto path = VORNELIC_TRY(call.args.string("path"));
  auto content = map_resource_content(call.services.map, path);
  if (!content) return fail(map_error_json(content.error()));
  return Json::binary(std::vector<std::uint8_t>(content->begin(), content->end()));
}

CommandResult map_storage_status(CommandCall& call) {
  auto status = map_storage_status_json(call.services.map);
  if (!status) return fail(map_error_json(status.error()));
  return std::move(*status);
}

CommandResult map_cache_clear(CommandCall& call) {
  auto cache = call.services.map.cache();
  if (!cache) return fail(map_error_json(cache.error()));
  if (auto cleared = (*cache)->clear(); !cleared) return fail(map_error_json(map::MapError::storage(cleared.error())));
  auto status = map_storage_status_json(call.services.map);
  if (!status) return fail(map_error_json(status.error()));
  return std::move(*status);
}

// Downloads the basemap pack through the shared downloader (its own cancel
// cell, kind "map_pack_download"), then attaches it to the running cache so the
// next resource already comes from it. Every event is sent before the reply.
CommandResult map_pack_download(CommandCall& call) {
  MapState& state = call.services.map;
  auto attach = [&state]() -> Result<void, model_download::DownloadFailure> {
    auto pack_failure = [](std::string message) {
      return fail(model_download::DownloadFailure{kPackFileName, std::move(message), model_download::FailureCode::disk});
    };
    auto cache = state.cache();
    if (!cache) return pack_failure(cache.error().message);
    if (!(*cache)->attach_pack(state.pack_file())) return pack_failure("the downloaded basemap pack does not open");
    return {};
  };
  return run_download(call, {.set = state.pack_plan(),
                             .cancel = JobKind::map_pack_download,
                             .limits = state.download_limits(),
                             .after = attach});
}

}  // namespace vornelic::app::commands
