/*
 * Turns album and member ops into rows of albums and album_members. The op log reaches this code
 * through the writers handed over in register_op_appliers; album ops also have a hook that runs
 * before the gate. Album fields are written by UPDATE on a row that is created first if needed,
 * while member fields are upserts. Deletions and member additions meet in members_cleared_hlc:
 * clear_album_members raises that mark and apply_member_op compares against it, so either order of
 * arrival leaves the same members.
 */
#include "core/albums/log.h"

#include <span>

#include "core/oplog/appliers.h"
#include "core/oplog/store.h"

namespace vornelic::albums::log {

using library::LibraryError;
using library::db::Connection;
using oplog::Op;
using oplog::OpField;

// The UPDATE statements for albums match no row when the id is unknown and would drop the value
// without an error, so this has to run before them. An existing row keeps all its fields.
Result<void, library::LibraryError> ensure_album_row(library::db::Connection& conn, const Uuid& album_id) {
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO albums (id, kind, sort_order, created_at)\n"
      "VALUES (?1, 'manual', 0, 0)");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, album_id.to_string()).run(); !r)
    return fail(r.error());
  return {};
}

Result<void, library::LibraryError> AlbumFieldStatement::run(library::db::Connection& conn) const {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, album_id);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branch is picked at compile time for each alternative, since NULL and blobs need
        // their own bind calls while integers and texts share one.
        if constexpr (std::is_same_v<T, std::monostate>) st->bind_null(2);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) st->bind_blob(2, v);
        else st->bind(2, v);
      },
      value);
  VORNELIC_TRY_VOID(st->run());
  return {};
}

// Only builds the statement; AlbumFieldStatement::run executes it. The sql view points at string
// literals, so it stays valid however long the statement is kept.
std::optional<AlbumFieldStatement> apply_album_field(std::string_view album_id, const oplog::OpValue& value) {
  AlbumFieldStatement s;
  s.album_id = std::string(album_id);
  switch (value.field()) {
    case OpField::album_name:
      s.sql = "UPDATE albums SET name = ?2 WHERE id = ?1";
      s.value = value.get<std::string>();
      return s;
    case OpField::album_cover: {
      s.sql = "UPDATE albums SET cover_asset_hash = ?2 WHERE id = ?1";
      // Without a hash the value stays monostate and is bound as NULL, which clears the cover.
      if (const auto& h = value.get<std::optional<hash::ContentHash>>())
        s.value = std::vector<std::uint8_t>(h->bytes.begin(), h->bytes.end());
      return s;
    }
    case OpField::album_deleted:
      s.sql = "UPDATE albums SET deleted = ?2 WHERE id = ?1";
      s.value = std::int64_t{value.get<bool>() ? 1 : 0};
      return s;
    case OpField::album_rules:
      // kind is derived from the same parameter as the rule, so the two cannot disagree: a NULL
      // rule makes the album manual again, any text makes it smart.
      s.sql =
          "UPDATE albums\n"
          "SET rule_json = ?2,\n"
          "kind = CASE WHEN ?2 IS NULL THEN 'manual' ELSE 'smart' END\n"
          "WHERE id = ?1";
      if (const auto& r = value.get<std::optional<std::string>>()) s.value = *r;
      return s;
    case OpField::album_sort_order:
      s.sql = "UPDATE albums SET sort_order = ?2 WHERE id = ?1";
      s.value = value.get<std::int64_t>();
      return s;
    case OpField::album_created_at:
      s.sql = "UPDATE albums SET created_at = ?2 WHERE id = ?1";
      s.value = value.get<std::int64_t>();
      return s;
    default:
      return std::nullopt;
  }
}

namespace {

using oplog::prepare;
using oplog::run;
using oplog::step;

std::span<const std::uint8_t> blob(const hash::ContentHash& h) { return h.bytes; }

// A field without a statement still leaves the placeholder row behind and counts as applied.
Result<bool, LibraryError> apply_album_op(Connection& conn, const Op& op) {
  VORNELIC_TRY_VOID(ensure_album_row(conn, op.entity.id));
  if (auto st = apply_album_field(op.entity.id.to_string(), op.value)) VORNELIC_TRY_VOID(st->run(conn));
  return true;
}

// Presence and position are separate ops on one row. Each upsert names only its own columns on
// conflict, so the two can arrive in either order without overwriting one another.
Result<bool, LibraryError> apply_member_op(Connection& conn, const Op& op) {
  const std::string album = op.entity.id.to_string();
  if (op.value.field() == OpField::member_present) {
    const std::string key = op.hlc.sort_key();
    bool present = op.value.get<bool>();
    if (present) {
      // If the album has no row yet, the step finds nothing and the addition stands.
      auto cleared = VORNELIC_TRY(prepare(conn, "SELECT members_cleared_hlc FROM albums WHERE id = ?1"));
      cleared.bind(1, album);
      // A member added before the album's newest deletion stays out.
      if (VORNELIC_TRY(step(cleared)) && !(key > cleared.column_text(0))) present = false;
    }
    // The op's stamp is stored even when the addition was turned into an absence, because a later
    // deletion compares against it.
    auto st = VORNELIC_TRY(prepare(conn,
                                   "INSERT INTO album_members (album_id, asset_hash, present, present_hlc)\n"
                                   "VALUES (?1, ?2, ?3, ?4)\n"
                                   "ON CONFLICT (album_id, asset_hash)\n"
                                   "DO UPDATE SET present = excluded.present, present_hlc = excluded.present_hlc"));
    st.bind(1, album).bind_blob(2, blob(op.entity.hash)).bind(3, present ? 1 : 0).bind(4, key);
    VORNELIC_TRY_VOID(run(st));
  } else if (op.value.field() == OpField::member_position) {
    auto st = VORNELIC_TRY(prepare(conn,
                                   "INSERT INTO album_members (album_id, asset_hash, position)\n"
                                   "VALUES (?1, ?2, ?3)\n"
                                   "ON CONFLICT (album_id, asset_hash) DO UPDATE SET position = excluded.position"));
    st.bind(1, album).bind_blob(2, blob(op.entity.hash)).bind(3, op.value.get<std::string>());
    VORNELIC_TRY_VOID(run(st));
  }
  return true;
}

Result<void, LibraryError> clear_album_members(Connection& conn, const Op& op) {
  VORNELIC_TRY_VOID(ensure_album_row(conn, op.entity.id));
  const std::string album = op.entity.id.to_string();
  const std::string key = op.hlc.sort_key();
  // MAX keeps the mark from moving back: if a deletion stamped 5 was applied and one stamped 3
  // arrives late, the mark stays at 5.
  auto up = VORNELIC_TRY(
      prepare(conn, "UPDATE albums SET members_cleared_hlc = MAX(members_cleared_hlc, ?2) WHERE id = ?1"));
  up.bind(1, album).bind(2, key);
  VORNELIC_TRY_VOID(run(up));
  // Members whose presence was stamped after this deletion are left in. Rows are kept with present
  // at 0 and not deleted, so their position and stamp survive.
  auto out = VORNELIC_TRY(
      prepare(conn, "UPDATE album_members SET present = 0 WHERE album_id = ?1 AND present_hlc < ?2"));
  out.bind(1, album).bind(2, key);
  return run(out);
}

// An album deletion clears older members whatever the gate decides, so members
// end the same in every order of arrival.
Result<void, LibraryError> before_album_gate(Connection& conn, const Op& op) {
  // Setting deleted back to false does nothing here, so members cleared by the deletion stay out.
  if (op.value.field() == OpField::album_deleted && op.value.get<bool>()) return clear_album_members(conn, op);
  return {};
}

}  // namespace

void register_op_appliers() {
  oplog::appliers::register_applier(oplog::EntityKind::album, {apply_album_op, before_album_gate});
  oplog::appliers::register_applier(oplog::EntityKind::member, {apply_member_op});
}

}  // namespace vornelic::albums::log
