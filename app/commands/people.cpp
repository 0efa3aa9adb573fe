// The People view's edits and reads. Each edit is one journalled decision (one
// op per face for moves) in one catalog transaction, applied by the person log;
// nothing here writes a person or face column.
#include "app/commands/commands.h"
#include "core/faces/person.h"
#include "core/faces/person_mutations.h"
#include "core/faces/ties.h"
#include "core/library/library.h"
#include "core/oplog/store.h"

namespace vornelic::app::commands {
namespace {

namespace pm = faces::person_mutations;

// The error is already a text_error reply, so a handler can pass it straight on with VORNELIC_TRY;
// as_reply is not needed around this call.
Result<Uuid, Json> parse_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(text_error("invalid uuid: " + uuid_fault(text)));
  return *id;
}

// The time stamped on each edit here comes from the library's clock, fitted by the oplog's clamp
// to the signed value that gets stored. Take it from here rather than from the system time, so
// that all edits of one library share a clock.
std::int64_t now_ms(const library::Library& library) { return oplog::clamp_to_stored(library.clock->now_ms()); }

// The common path of rename, hide and delete: they differ only in the op value they pass. The
// library is opened before the id is parsed, so with none open the caller gets that error even for
// a malformed id.
CommandResult person_field(CommandCall& call, const std::string& id_text, oplog::OpValue value) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto id = VORNELIC_TRY(parse_id(id_text));
  return as_reply(pm::apply_person_field(*library, id, std::move(value), now_ms(*library)));
}

}  // namespace

CommandResult people_rename(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  auto name = VORNELIC_TRY(call.args.string("name"));
  // The raw name goes through person_name_value first; what is journalled is its result, not the
  // argument as typed.
  return person_field(call, id, oplog::OpValue::person_name(pm::person_name_value(name)));
}

CommandResult people_hide(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  auto hidden = VORNELIC_TRY(call.args.boolean("hidden"));
  // Works both ways: false journals the opposite decision through the same field.
  return person_field(call, id, oplog::OpValue::person_hidden(hidden));
}

CommandResult people_delete(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.string("id"));
  // Deleting is a field edit like the others: it journals the deleted mark as true.
  return person_field(call, id, oplog::OpValue::person_deleted(true));
}

CommandResult people_set_cover(CommandCall& call) {
  auto person_text = VORNELIC_TRY(call.args.string("personId"));
  auto face_text = VORNELIC_TRY(call.args.opt_string("faceId"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto person = VORNELIC_TRY(parse_id(person_text));
  // Stays empty when faceId is absent. The edit is still journalled then, as a cover value that
  // names no face.
  std::optional<Uuid> face;
  if (face_text) face = VORNELIC_TRY(parse_id(*face_text));
  // Must come before the edit: a face that fails the check ends the command with nothing
  // journalled. Without a face there is nothing to check.
  if (face) VORNELIC_TRY_VOID(as_reply(pm::check_cover_face(*library, person, *face)));
  return as_reply(
      pm::apply_person_field(*library, person, oplog::OpValue::person_cover_face(face), now_ms(*library)));
}

CommandResult people_merge(CommandCall& call) {
  auto src_text = VORNELIC_TRY(call.args.string("src"));
  auto dst_text = VORNELIC_TRY(call.args.string("dst"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto src = VORNELIC_TRY(parse_id(src_text));
  auto dst = VORNELIC_TRY(parse_id(dst_text));
  // Both ids have the same type, so the compiler would not notice them swapped: src goes first,
  // then dst.
  return as_reply(pm::merge_people(*library, src, dst, now_ms(*library)));
}

CommandResult people_reassign_faces(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("faceIds"));
  auto to_text = VORNELIC_TRY(call.args.string("toPersonId"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // The whole list is parsed before the first change, so a list that fails to parse moves no face
  // at all.
  auto faces = VORNELIC_TRY(as_reply(parse_uuid_list(texts)));
  auto to = VORNELIC_TRY(parse_id(to_text));
  return as_reply(pm::reassign_faces(*library, faces, to, now_ms(*library)));
}

CommandResult people_create_from_faces(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("faceIds"));
  auto name = VORNELIC_TRY(call.args.opt_string("name"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto faces = VORNELIC_TRY(as_reply(parse_uuid_list(texts)));
  // The new person's id is made here and handed in, so the reply can name the person without
  // reading the catalog back. It is returned only once the creation has succeeded.
  const Uuid id = Uuid::new_v4();
  VORNELIC_TRY_VOID(as_reply(pm::create_from_faces(*library, faces, id, std::move(name), now_ms(*library))));
  return Json(id.to_string());
}

CommandResult people_list(CommandCall& call) {
  auto include_hidden = VORNELIC_TRY(call.args.boolean("includeHidden"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto listed = VORNELIC_TRY(as_reply(faces::person::list_people(*library->pool, library->root, include_hidden)));
  return json::text_value(listed);
}

CommandResult people_get(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto id = VORNELIC_TRY(parse_id(text));
  return VORNELIC_TRY(as_reply(faces::person::get_person(*library->pool, id)));
}

// Every face, or a page: at most `limit` faces after `cursor`, the last face id
// of the page before.
CommandResult people_faces(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("personId"));
  auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto id = VORNELIC_TRY(parse_id(text));
  // With neither argument both fields stay empty, which asks for every face. For 120 faces and a
  // limit of 50, the first call has no cursor and gives 50, the second passes the 50th face's id
  // and gives 50, the third passes the 100th's and gives 20.
  faces::person::FacesPage page{.after = std::nullopt, .limit = limit};
  // A malformed cursor is an error; falling back to the first page would make a paging caller
  // receive the same faces again.
  if (cursor) page.after = VORNELIC_TRY(parse_id(*cursor));
  return VORNELIC_TRY(as_reply(faces::person::person_faces(*library->pool, library->root, id, page)));
}

CommandResult people_ties(CommandCall& call) {
  auto include_hidden = VORNELIC_TRY(call.args.boolean("includeHidden"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto ties = VORNELIC_TRY(as_reply(faces::ties::person_ties(*library->pool, include_hidden)));
  return json::text_value(ties);
}

}  // namespace vornelic::app::commands
