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

// Turns an id's text into a Uuid, or into a JSON error that says what is wrong with the text. The
// ids in this file pass through here except the asset ids of an add or remove, which
// parse_uuid_list reads.
Result<Uuid, Json> parse_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(text_error("invalid uuid: " + uuid_fault(text)));
  return *id;
}

// rename, delete and sort order: journalled when the album is live, null either way.
CommandResult update(CommandCall& call, const std::string& id_text, oplog::OpValue value) {
  // Opening the library comes before parsing, so when it cannot be opened that is what the caller
  // hears, even if the id is malformed too.
  auto library = VORNELIC_TRY(call.state().open_library());
  auto id = VORNELIC_TRY(parse_id(id_text));
  VORNELIC_TRY_VOID(as_reply(manual::update_album(*library, id, std::move(value))));
  return Json(nullptr);
}

// add and remove: the count of members made or taken out.
CommandResult change_members(CommandCall& call,
                             Result<std::uint64_t, library::LibraryError> (*change)(library::Library&, const Uuid&,
                                                                                     std::span<const Uuid>)) {
  // Both arguments are read before the library is touched, so a missing one is the first thing
  // reported; then come the library, the album id and the asset ids.
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto texts = VORNELIC_TRY(call.args.strings("assetIds"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto album = VORNELIC_TRY(parse_id(album_text));
  // assetIds are read as texts and parsed once the library is known to be open.
  auto ids = VORNELIC_TRY(as_reply(parse_uuid_list(texts)));
  // The function passed as change is the only difference between adding and removing; its count
  // becomes the reply as a bare number.
  return Json(VORNELIC_TRY(as_reply(change(*library, album, ids))));
}

}  // namespace

// Reads name and puts it through the oplog's own value check, so a bad one is turned away before
// the library is opened. The name is not moved into the OpValue, as it is still needed for the
// return.
Result<std::string, Json> album_name_arg(CommandCall& call) {
  auto name = VORNELIC_TRY(call.args.string("name"));
  if (auto ok = oplog::check_value(oplog::OpValue::album_name(name)); !ok)
    return fail(text_error(call.args.invalid("name", ok.error())));
  return name;
}

CommandResult albums_list(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto list = VORNELIC_TRY(as_reply(manual::list_albums(*library->pool)));
  // An explicit array, so a library without albums answers [] and not null.
  Json out = Json::array();
  for (auto& s : list) out.push_back(manual::album_summary_json(std::move(s)));
  return out;
}

CommandResult albums_meta(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto id = VORNELIC_TRY(parse_id(text));
  return VORNELIC_TRY(as_reply(manual::album_meta(*library->pool, id))).to_json();
}

CommandResult albums_create_manual(CommandCall& call) {
  auto name = VORNELIC_TRY(album_name_arg(call));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto made = manual::create_album(*library, std::move(name), std::nullopt, manual::created_at_now(*library));
  // The new album is answered in the same JSON form as an entry of albums_list, since both go
  // through album_summary_json.
  return manual::album_summary_json(VORNELIC_TRY(as_reply(std::move(made))));
}

CommandResult albums_rename(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  auto name = VORNELIC_TRY(album_name_arg(call));
  // The id is still unparsed text here and update parses it, so a bad name is reported before a
  // bad id.
  return update(call, id, oplog::OpValue::album_name(std::move(name)));
}

CommandResult albums_delete(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  // Deletion is an op that sets album_deleted to true, sent down the same path as a rename.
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
  auto library = VORNELIC_TRY(call.state().open_library());
  // The album id is parsed first, so when both ids are malformed the album's is the one reported.
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto asset = VORNELIC_TRY(parse_id(asset_text));
  return as_reply(manual::set_cover(*library, album, asset));
}

CommandResult albums_set_position(CommandCall& call) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto asset_text = VORNELIC_TRY(call.args.string("assetId"));
  auto position = VORNELIC_TRY(call.args.i64("position"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto album = VORNELIC_TRY(parse_id(album_text));
  auto asset = VORNELIC_TRY(parse_id(asset_text));
  return as_reply(manual::set_position(*library, album, asset, position));
}

CommandResult albums_assets_page(CommandCall& call) {
  auto album_text = VORNELIC_TRY(call.args.string("albumId"));
  auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto album = VORNELIC_TRY(parse_id(album_text));
  // cursor and limit go on as they were read, absent ones included, so a default page size is left
  // to assets_page.
  auto page = VORNELIC_TRY(as_reply(albums::page::assets_page(*library->pool, library->root, album, cursor, limit)));
  return page.to_json();
}

}  // namespace vornelic::app::commands
