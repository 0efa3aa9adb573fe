// Albums, smart albums, search and the map.
#include "app/commands/commands.h"
#include "app/commands/common.h"

#include "app/args.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kAlbums = "albums";
constexpr std::string_view kSearch = "search";
constexpr std::string_view kMap = "the map";

Result<void, std::string> check_smart_rule(const Json& v) { return check_object_record(v, "struct SmartRule"); }

CommandResult album_assets_change(CommandCall& call) {
  [[maybe_unused]] auto album = VORNELIC_TRY(call.args.string("albumId"));
  auto texts = VORNELIC_TRY(call.args.strings("assetIds"));
  [[maybe_unused]] auto ids = VORNELIC_TRY(parse_uuid_list(texts));
  return needs_library(call, kAlbums);
}

}  // namespace

CommandResult albums_add_assets(CommandCall& call) { return album_assets_change(call); }

CommandResult albums_assets_page(CommandCall& call) {
  [[maybe_unused]] auto album = VORNELIC_TRY(call.args.string("albumId"));
  [[maybe_unused]] auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  [[maybe_unused]] auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  return needs_library(call, kAlbums);
}

CommandResult albums_create_manual(CommandCall& call) {
  [[maybe_unused]] auto name = VORNELIC_TRY(call.args.string("name"));
  return needs_library(call, kAlbums);
}

CommandResult albums_create_smart(CommandCall& call) {
  [[maybe_unused]] auto name = VORNELIC_TRY(call.args.string("name"));
  [[maybe_unused]] auto rule = VORNELIC_TRY(call.args.record("rule", check_smart_rule));
  return needs_library(call, kAlbums);
}

CommandResult albums_delete(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  return needs_library(call, kAlbums);
}

CommandResult albums_geo_points(CommandCall& call) { return needs_library(call, kMap); }
CommandResult albums_list(CommandCall& call) { return needs_library(call, kAlbums); }

CommandResult albums_meta(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  return needs_library(call, kAlbums);
}

CommandResult albums_remove_assets(CommandCall& call) { return album_assets_change(call); }

CommandResult albums_rename(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  [[maybe_unused]] auto name = VORNELIC_TRY(call.args.string("name"));
  return needs_library(call, kAlbums);
}

CommandResult albums_search_query(CommandCall& call) {
  [[maybe_unused]] auto query = VORNELIC_TRY(call.args.string("query"));
  return needs_library(call, kSearch);
}

CommandResult albums_search_tags(CommandCall& call) {
  [[maybe_unused]] auto labels = VORNELIC_TRY(call.args.strings("labels"));
  return needs_library(call, kSearch);
}

CommandResult albums_set_cover(CommandCall& call) {
  [[maybe_unused]] auto album = VORNELIC_TRY(call.args.string("albumId"));
  [[maybe_unused]] auto asset = VORNELIC_TRY(call.args.string("assetId"));
  return needs_library(call, kAlbums);
}

CommandResult albums_set_position(CommandCall& call) {
  [[maybe_unused]] auto album = VORNELIC_TRY(call.args.string("albumId"));
  [[maybe_unused]] auto asset = VORNELIC_TRY(call.args.string("assetId"));
  [[maybe_unused]] auto position = VORNELIC_TRY(call.args.i64("position"));
  return needs_library(call, kAlbums);
}

CommandResult albums_set_sort_order(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  [[maybe_unused]] auto order = VORNELIC_TRY(call.args.i64("sortOrder"));
  return needs_library(call, kAlbums);
}

CommandResult albums_smart_count(CommandCall& call) {
  [[maybe_unused]] auto rule = VORNELIC_TRY(call.args.record("rule", check_smart_rule));
  return needs_library(call, kAlbums);
}

CommandResult albums_smart_page(CommandCall& call) {
  [[maybe_unused]] auto rule = VORNELIC_TRY(call.args.record("rule", check_smart_rule));
  [[maybe_unused]] auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  [[maybe_unused]] auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  return needs_library(call, kAlbums);
}

CommandResult map_cache_clear(CommandCall&) { return unavailable(kMap); }

CommandResult map_pack_download(CommandCall& call) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("the offline map download");
}

CommandResult map_resource(CommandCall& call) {
  [[maybe_unused]] auto path = VORNELIC_TRY(call.args.string("path"));
  return unavailable(kMap);
}

CommandResult map_storage_status(CommandCall&) { return unavailable(kMap); }

}  // namespace vornelic::app::commands
