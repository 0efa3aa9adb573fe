// Manual albums: list, describe, create, rename, delete and order albums, change
// and page their members. Every change goes through albums::manual, which
// journals it as ops; nothing here writes an album row.
#include "core/albums/manual.h"
#include "core/albums/page.h"
#include "core/library/library.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {

namespace manual = albums::manual;

CommandResult library_error(const library::LibraryError& e) { return fail(text_error(e.display())); }

Result<std::shared_ptr<library::Library>, Json> open_library(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  return library;
}

Result<Uuid, Json> parse_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(text_error("invalid uuid: " + uuid_fault(text)));
  return *id;
}

// rename, delete and sort order: journalled when the album is live, null either way.
CommandResult update(CommandCall& call, const std::string& id_text, oplog::OpValue value) {
  auto library = VORNELIC_TRY(open_library(call));
  auto id = VORNELIC_TRY(parse_id(id_text));
  if (auto r = manual::update_album(*library, id, std::move(value)); !r) return library_error(r.error());
  return Json(nullptr);
}

// assetIds are read as texts and parsed once the library is known to be open.
Result<std::vector<Uuid>, Json> member_ids(const std::vector<std::string>& texts) {
  auto ids = parse_uuid_list(texts);
  if (!ids) return fail(text_error(ids.error()));
  return *std::move(ids);
}

// add and remove: the count of members made or taken out.
CommandResult change_members(CommandCall& call,
                             Result<std::uint64_t, library::LibraryError> (*change)(library::Library&, const Uuid&,
                                                                                     std::span<const Uuid>)) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto texts = VORNELIC_TRY(call.args.strings("assetIds"));
  auto library = VORNELIC_TRY(open_library(call));
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto ids = VORNELIC_TRY(member_ids(texts));
  auto count = change(*library, album, ids);
  if (!count) return library_error(count.error());
  return Json(*count);
}

}  // namespace

CommandResult albums_list(CommandCall& call) {
  auto library = VORNELIC_TRY(open_library(call));
  auto list = manual::list_albums(*library->pool);
  if (!list) return library_error(list.error());
  Json out = Json::array();
  for (auto& s : *list) out.push_back(manual::album_summary_json(std::move(s)));
  return out;
}

CommandResult albums_meta(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("id"));
  auto library = VORNELIC_TRY(open_library(call));
  auto id = VORNELIC_TRY(parse_id(text));
  auto meta = manual::album_meta(*library->pool, id);
  if (!meta) return library_error(meta.error());
  return meta->to_json();
}

CommandResult albums_create_manual(CommandCall& call) {
  auto name = VORNELIC_TRY(call.args.string("name"));
  auto library = VORNELIC_TRY(open_library(call));
  auto made = manual::create_album(*library, std::move(name), std::nullopt, manual::created_at_now(*library));
  if (!made) return library_error(made.error());
  return manual::album_summary_json(*std::move(made));
}

CommandResult albums_rename(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  auto name = VORNELIC_TRY(call.args.string("name"));
  return update(call, id, oplog::OpValue::album_name(std::move(name)));
}

CommandResult albums_delete(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  return update(call, id, oplog::OpValue::album_deleted(true));
}

CommandResult albums_set_sort_order(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  auto order = VORNELIC_TRY(call.args.i64("sortOrder"));
  return update(call, id, oplog::OpValue::album_sort_order(order));
}

CommandResult albums_add_assets(CommandCall& call) { return change_members(call, manual::add_assets); }

CommandResult albums_remove_assets(CommandCall& call) { return change_members(call, manual::remove_assets); }

CommandResult albums_set_cover(CommandCall& call) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto asset_text = VORNELIC_TRY(call.args.string("assetId"));
  auto library = VORNELIC_TRY(open_library(call));
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto asset = VORNELIC_TRY(parse_id(asset_text));
  if (auto r = manual::set_cover(*library, album, asset); !r) return fail(text_error(r.error().display()));
  return Json(nullptr);
}

CommandResult albums_set_position(CommandCall& call) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto asset_text = VORNELIC_TRY(call.args.string("assetId"));
  auto position = VORNELIC_TRY(call.args.i64("position"));
  auto library = VORNELIC_TRY(open_library(call));
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto asset = VORNELIC_TRY(parse_id(asset_text));
  if (auto r = manual::set_position(*library, album, asset, position); !r)
    return fail(text_error(r.error().display()));
  return Json(nullptr);
}

CommandResult albums_assets_page(CommandCall& call) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  auto library = VORNELIC_TRY(open_library(call));
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto page = albums::page::assets_page(*library->pool, library->root, album, cursor, limit);
  if (!page) return library_error(page.error());
  return page->to_json();
}

}  // namespace vornelic::app::commands
