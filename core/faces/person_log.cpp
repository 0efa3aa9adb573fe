/*
 * Applies person and face ops to the catalog and keeps three derived things in step with them: who
 * is retired, under whom a face shows, and the person names in an asset's search text. A change of
 * merge or deletion is written to the people row first; the chain is then resolved from the rows,
 * the faces move to its end, and the affected assets go on to the name refresh. An assignment of
 * faces resolves its person the same way before it writes. Name refreshes from face moves pass
 * through names_changed, which either rewrites the texts at once or hands them to the thread's
 * open DeferredNames, shared through a thread-local pointer.
 */
#include "core/faces/person_log.h"

#include <algorithm>
#include <utility>

#include "core/library/catalog_indexes.h"
#include "core/oplog/apply.h"
#include "core/oplog/appliers.h"
#include "core/oplog/store.h"
#include "core/search/fts_writer.h"

namespace vornelic::faces::person_log {
namespace {

using library::db::Statement;
using oplog::OpField;

using oplog::prepare;
using oplog::run;

// Builds the error for id text read from the catalog or passed in as an asset id that does not
// parse; callers wrap it in fail, so a malformed id stops the whole operation instead of being
// skipped.
LibraryError not_a_uuid(std::string_view text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, "invalid UUID `" + std::string(text) + "`"));
}

// Steps an already bound statement to its end and keeps column 0. The rows are in memory
// afterwards, so callers can update the same tables without a read still in progress.
Result<std::vector<std::string>, LibraryError> column_texts(Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// SELECT EXISTS yields exactly one row, so the step's row flag needs no check. A person without a
// row gives 0 and counts as no tombstone.
Result<bool, LibraryError> is_tombstone(Connection& conn, const Uuid& person) {
  auto st = VORNELIC_TRY(prepare(conn,
                                 "SELECT EXISTS(SELECT 1 FROM people WHERE id = ?1\n"
                                 "  AND (merged_into IS NOT NULL OR deleted = 1 OR retired = 1))"));
  st.bind(1, person.to_string());
  VORNELIC_TRY(oplog::step(st));
  return st.column_int64(0) != 0;
}

// The innermost open DeferredNames of this thread.
thread_local DeferredNames* t_deferred = nullptr;

// Picks the faces given to person ?1 that do not yet show under ?2. A face with no recorded
// assignment counts as given to whoever it shows under. IS NOT treats NULL as a value: with ?2
// NULL it picks the faces that still show under somebody, where <> would pick none.
constexpr std::string_view kFacesOf =
    "(assigned_person_id = ?1\n"
    "OR (assigned_person_id IS NULL AND person_id = ?1))\n"
    "AND person_id IS NOT ?2";

}  // namespace

// The assets whose faces moved: their names now, or at the open deferral's finish.
Result<void, LibraryError> names_changed(Connection& conn, std::vector<std::string> asset_ids) {
  // A deferral applies to its own connection, compared by address; work on another connection is
  // refreshed right away.
  if (t_deferred == nullptr || &t_deferred->conn_ != &conn) return refresh_person_names(conn, asset_ids);
  // insert copies the id into seen_ before the move, so an asset is queued once, in first-seen
  // order, however many of its faces moved.
  for (auto& id : asset_ids)
    if (t_deferred->seen_.insert(id).second) t_deferred->assets_.push_back(std::move(id));
  return {};
}

// outer_ takes the old pointer before t_deferred is overwritten, which makes nested deferrals a
// stack linked through outer_.
DeferredNames::DeferredNames(Connection& conn) : conn_(conn), outer_(t_deferred) { t_deferred = this; }

DeferredNames::~DeferredNames() {
  // After finish() the pointer has already moved on and this does nothing. On an early error
  // return it takes the object off the stack, so the thread is not left pointing at a dead
  // deferral.
  if (t_deferred == this) t_deferred = outer_;
}

Result<void, LibraryError> DeferredNames::finish() {
  // This must come before names_changed: while this object is still the innermost, the assets
  // would be queued into it again instead of being written. With an outer deferral on the same
  // connection they pass to that one, and the text is rewritten at the outermost finish.
  if (t_deferred == this) t_deferred = outer_;
  seen_.clear();
  return names_changed(conn_, std::exchange(assets_, {}));
}

// The SQL must use ?1 for the person id and ?2 for the value; ?2 may occur more than once, as in
// the insert that fills created_at and updated_at from one time.
Result<void, LibraryError> bind_person_int_args(Connection& conn, std::string_view sql, std::string_view person_id,
                                                std::int64_t value) {
  auto st = VORNELIC_TRY(prepare(conn, sql));
  st.bind(1, person_id).bind(2, value);
  return run(st);
}

Result<void, LibraryError> bind_person_text_args(Connection& conn, std::string_view sql, std::string_view person_id,
                                                 const std::optional<std::string>& value) {
  auto st = VORNELIC_TRY(prepare(conn, sql));
  st.bind(1, person_id).bind(2, value);
  return run(st);
}

Result<void, LibraryError> apply_person_op(Connection& conn, const Uuid& person, std::int64_t wall_ms,
                                           const oplog::OpValue& value) {
  const std::string id = person.to_string();
  // The row is made by whichever op on the person comes first, so ops may arrive in any order. An
  // existing row keeps its created_at and its other columns.
  VORNELIC_TRY_VOID(bind_person_int_args(
      conn, "INSERT OR IGNORE INTO people (id, created_at, updated_at) VALUES (?1, ?2, ?2)", id, wall_ms));
  // An op older than the row does not pull the time back: with updated_at 200, an op at 150 leaves
  // 200 and one at 250 makes it 250.
  VORNELIC_TRY_VOID(
      bind_person_int_args(conn, "UPDATE people SET updated_at = MAX(updated_at, ?2) WHERE id = ?1", id, wall_ms));
  auto opt_uuid_text = [](const std::optional<Uuid>& u) {
    return u ? std::optional<std::string>(u->to_string()) : std::nullopt;
  };
  switch (value.field()) {
    case OpField::person_name: {
      VORNELIC_TRY_VOID(bind_person_text_args(conn, "UPDATE people SET name = ?2 WHERE id = ?1", id,
                                              value.get<std::optional<std::string>>()));
      // Selects by person_id, the person shown, because the search text joins names on that
      // column. Faces given to people merged into this one are therefore included.
      auto st = VORNELIC_TRY(prepare(conn, "SELECT DISTINCT asset_id FROM faces WHERE person_id = ?1"));
      st.bind(1, id);
      auto assets = VORNELIC_TRY(column_texts(st));
      return refresh_person_names(conn, assets);
    }
    case OpField::person_hidden:
      return bind_person_int_args(conn, "UPDATE people SET hidden = ?2 WHERE id = ?1", id, value.get<bool>() ? 1 : 0);
    case OpField::person_cover_face:
      return bind_person_text_args(conn, "UPDATE people SET cover_face_id = ?2 WHERE id = ?1", id,
                                   opt_uuid_text(value.get<std::optional<Uuid>>()));
    case OpField::person_merged_into:
      // The link has to be stored before the chains are settled, since settling reads it back from
      // the table. Clearing it undoes a merge: the chain ends at the person again, and the faces
      // assigned to it return.
      VORNELIC_TRY_VOID(bind_person_text_args(conn, "UPDATE people SET merged_into = ?2 WHERE id = ?1", id,
                                              opt_uuid_text(value.get<std::optional<Uuid>>())));
      return settle_chains_through(conn, person);
    case OpField::person_deleted:
      // Deletion leaves the assignments in place. Faces whose chain ends here show under nobody
      // while the flag is set, and come back when a later op clears it.
      VORNELIC_TRY_VOID(
          bind_person_int_args(conn, "UPDATE people SET deleted = ?2 WHERE id = ?1", id, value.get<bool>() ? 1 : 0));
      return settle_chains_through(conn, person);
    // Other fields still leave their mark: the row exists and its updated_at has been raised by
    // now.
    default:
      return {};
  }
}

// Rows that are merely flagged retired are loaded too, so that recompute_retired can clear the
// flag of someone who is no longer merged or deleted. Such a person is in ids but in neither
// merged_into nor deleted.
Result<PersonTombstones, LibraryError> load_tombstones(Connection& conn) {
  auto st = VORNELIC_TRY(prepare(conn,
                                 "SELECT id, merged_into, deleted FROM people\n"
                                 "WHERE merged_into IS NOT NULL OR deleted = 1 OR retired = 1"));
  PersonTombstones t;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string id_text = st.column_text(0);
    auto id = Uuid::parse(id_text);
    if (!id) return fail(not_a_uuid(id_text));
    t.ids.push_back(*id);
    if (auto m = st.column_opt_text(1)) {
      auto into = Uuid::parse(*m);
      if (!into) return fail(not_a_uuid(*m));
      t.merged_into[*id] = *into;
    }
    if (st.column_int64(2) != 0) t.deleted.insert(*id);
  }
  return t;
}

// Follows merged_into from person to person until one has no link or a person comes up again. A
// person missing from the map stands for itself.
std::optional<Uuid> resolve_person(const PersonTombstones& t, const Uuid& person) {
  std::vector<Uuid> visited{person};
  Uuid end = person;
  for (Uuid current = person;;) {
    auto it = t.merged_into.find(current);
    if (it == t.merged_into.end()) {
      end = current;
      break;
    }
    auto seen = std::find(visited.begin(), visited.end(), it->second);
    if (seen != visited.end()) {
      // The cycle runs from the repeated person to the end of visited; what lies before it is just
      // the way in. For 1 -> 3 -> 2 -> 3, visited is 1, 3, 2 and the repeat is 3, so the end is
      // the smaller of 3 and 2, which is 2. Taking the minimum of all visited would give 1, and a
      // start from 3 would disagree.
      end = *std::min_element(seen, visited.end());
      break;
    }
    visited.push_back(it->second);
    current = it->second;
  }
  // Deletion counts at the end of the chain alone: a deleted person who is also merged into a live
  // one still resolves to the live one.
  if (t.deleted.contains(end)) return std::nullopt;
  return end;
}

namespace {

// Nobody, a person without a row and a person without a name all give an empty optional, so
// names_move sees them as equal.
Result<std::optional<std::string>, LibraryError> name_of(Connection& conn, const std::optional<std::string>& person) {
  if (!person) return std::optional<std::string>{};
  auto st = VORNELIC_TRY(prepare(conn, "SELECT name FROM people WHERE id = ?1"));
  st.bind(1, *person);
  if (!VORNELIC_TRY(oplog::step(st))) return std::optional<std::string>{};
  return st.column_opt_text(0);
}

// The assets of the faces a statement yields as (asset_id, person_id) rows, in
// first-seen order, and the people those faces showed under.
struct FacesSeen {
  std::vector<std::string> assets;
  std::set<std::optional<std::string>> people;
};

Result<FacesSeen, LibraryError> read_faces_seen(library::db::Statement& sel) {
  FacesSeen out;
  std::set<std::string> seen;
  while (VORNELIC_TRY(oplog::step(sel))) {
    // The set takes a copy, which leaves asset intact to be moved into the list when it is new.
    if (std::string asset = sel.column_text(0); seen.insert(asset).second) out.assets.push_back(std::move(asset));
    out.people.insert(sel.column_opt_text(1));
  }
  return out;
}

// Whether faces that showed under `before` and now show under `after` can
// change an asset's person names: not when every one of those people bears
// the name `after` bears (or all none), as a face's name stands in its place.
Result<bool, LibraryError> names_move(Connection& conn, const std::set<std::optional<std::string>>& before,
                                      const std::optional<std::string>& after) {
  const auto name = VORNELIC_TRY(name_of(conn, after));
  // If faces move from one person called Ann to another called Ann, or between two unnamed people,
  // no text changes and the result is false; one differing name among those before is enough for
  // true.
  for (const auto& person : before)
    if (VORNELIC_TRY(name_of(conn, person)) != name) return true;
  return false;
}

// Sets one person's retired flag and shows the faces given to it under `end`,
// the end of its chain (none: nobody). Moved faces' assets go to the open deferral.
Result<void, LibraryError> settle_person(Connection& conn, const std::string& id_text, const std::optional<Uuid>& end) {
  // An empty end_text compares unequal to any id, so a person whose chain ends in deletion is
  // retired just like one merged into somebody else. The flag is 0 when the person is its own end.
  std::optional<std::string> end_text = end ? std::optional<std::string>(end->to_string()) : std::nullopt;
  // A row whose flag stands is left unwritten (its page stays clean).
  VORNELIC_TRY_VOID(bind_person_int_args(conn, "UPDATE people SET retired = ?2 WHERE id = ?1 AND retired IS NOT ?2",
                                         id_text, end_text != id_text ? 1 : 0));
  static const std::string kSelect = "SELECT asset_id, person_id FROM faces WHERE " + std::string(kFacesOf);
  // The right-hand sides read the row as it was before the update, so COALESCE records the old
  // person_id when no assignment was stored. With end Q, a face with assignment NULL shown under P
  // becomes assigned to P and shown under Q, and a later unmerge can still find it.
  static const std::string kMove =
      "UPDATE faces\nSET assigned_person_id = COALESCE(assigned_person_id, person_id), person_id = ?2\nWHERE " +
      std::string(kFacesOf);
  // The read has to precede the move, which overwrites the old person_id and leaves no row
  // matching the shared condition.
  auto sel = VORNELIC_TRY(prepare(conn, kSelect));
  sel.bind(1, id_text).bind(2, end_text);
  auto [assets, shown] = VORNELIC_TRY(read_faces_seen(sel));
  if (assets.empty()) return {};  // nothing of the person shows elsewhere than at its end
  // Many faces move at once: their people are counted once, after the move.
  const bool held = VORNELIC_TRY(library::catalog_indexes::hold_people_stats(conn));
  VORNELIC_TRY_VOID(bind_person_text_args(conn, kMove, id_text, end_text));
  if (held) VORNELIC_TRY_VOID(library::catalog_indexes::release_people_stats(conn));
  if (!VORNELIC_TRY(names_move(conn, shown, end_text))) return {};
  return names_changed(conn, std::move(assets));
}

}  // namespace

Result<void, LibraryError> recompute_retired(Connection& conn) {
  PersonTombstones t = VORNELIC_TRY(load_tombstones(conn));
  // Every asset's names once, after all the moves.
  DeferredNames moved(conn);
  // All ends come from the one set loaded above. That holds through the loop because settling
  // writes retired and the faces, not merged_into or deleted.
  for (const Uuid& id : t.ids) VORNELIC_TRY_VOID(settle_person(conn, id.to_string(), resolve_person(t, id)));
  return moved.finish();
}

// Collects the links of one chain into a small PersonTombstones and lets resolve_person decide, so
// that cycles and deletion follow the same rule on both paths.
Result<std::optional<Uuid>, LibraryError> resolve_in_catalog(Connection& conn, const Uuid& person) {
  PersonTombstones chain;
  auto st = VORNELIC_TRY(prepare(conn, "SELECT merged_into, deleted FROM people WHERE id = ?1"));
  // Ends as soon as the next person's link is already in the map, which means the chain has closed
  // into a cycle.
  for (Uuid current = person; !chain.merged_into.contains(current);) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind(1, current.to_string());
    if (!VORNELIC_TRY(oplog::step(st))) break;  // no row: the person stands for itself
    // Noted before the check for a further link, because the last person of the chain has none and
    // is the one whose deletion matters.
    if (st.column_int64(1) != 0) chain.deleted.insert(current);
    const auto into_text = st.column_opt_text(0);
    if (!into_text) break;
    auto into = Uuid::parse(*into_text);
    if (!into) return fail(not_a_uuid(*into_text));
    chain.ids.push_back(current);
    chain.merged_into[current] = *into;
    current = *into;
  }
  return resolve_person(chain, person);
}

Result<void, LibraryError> settle_chains_through(Connection& conn, const Uuid& person) {
  // Every chain through the person ends where the person's own ends (a cycle
  // it enters is the same cycle, with the same smallest member).
  const std::optional<Uuid> end = VORNELIC_TRY(resolve_in_catalog(conn, person));
  // Walks the links backwards from the person to everybody merged into it, directly or through
  // others. UNION drops ids already found, which is what ends the recursion in a cycle; UNION ALL
  // would go round for ever. The person itself is the first row.
  auto st = VORNELIC_TRY(prepare(conn,
                                 "WITH RECURSIVE through(id) AS (\n"
                                 "  SELECT ?1\n"
                                 "  UNION SELECT p.id FROM people p JOIN through t ON p.merged_into = t.id)\n"
                                 "SELECT id FROM through"));
  st.bind(1, person.to_string());
  // The ids are read out in full before the loop, as settle_person updates the people table this
  // query walks.
  const std::vector<std::string> ids = VORNELIC_TRY(column_texts(st));
  DeferredNames moved(conn);
  for (const std::string& id : ids) VORNELIC_TRY_VOID(settle_person(conn, id, end));
  return moved.finish();
}

Result<void, LibraryError> refresh_person_names(Connection& conn, const std::vector<std::string>& asset_ids) {
  // The changed documents are written together at the end: a text rewrite
  // between two statements would cost the full-text index a segment each.
  std::vector<search::fts_writer::RowWrite> changed;
  // Duplicates are compared by the parsed and rewritten id, so two spellings of one UUID count as
  // one asset.
  std::set<std::string> seen;
  for (const std::string& text : asset_ids) {
    auto id = Uuid::parse(text);
    if (!id) return fail(not_a_uuid(text));
    std::string id_text = id->to_string();
    if (!seen.insert(id_text).second) continue;
    // One name per face, in face id order: every device joins them the same
    // way whatever order its faces came in.
    auto st = VORNELIC_TRY(prepare(conn,
                                   "SELECT GROUP_CONCAT(name, ' ') FROM (\n"
                                   "SELECT p.name AS name\n"
                                   "FROM faces f\n"
                                   "JOIN people p ON p.id = f.person_id\n"
                                   "WHERE f.asset_id = ?1 AND p.name IS NOT NULL\n"
                                   "ORDER BY f.id)"));
    st.bind(1, id_text);
    auto row = st.step();
    if (!row) return fail(row.error());
    // GROUP_CONCAT over no rows gives a single NULL, so an asset without named faces gets empty
    // text, which clears names left from before.
    std::string names = *row ? st.column_opt_text(0).value_or("") : "";
    auto fts = VORNELIC_TRY(search::fts_writer::load_row(conn, id_text));
    // Unchanged text, unchanged tokens: most moves (of unnamed people) end here.
    if (!fts || fts->person_names == names) continue;
    // The copy carries the row's other texts over unchanged. It is made before fts is moved, since
    // the write takes both the old row and the new texts.
    search::fts_writer::FtsTexts texts = *fts;
    texts.person_names = std::move(names);
    changed.push_back({std::move(id_text), std::move(fts), std::move(texts)});
  }
  // A failure on any asset returns before this point, so no text has been written by then.
  return search::fts_writer::write_rows(conn, changed);
}

// Stores both whom the face was given to and whom it shows under. Given to P while P is merged
// into Q, it gets assigned_person_id P and person_id Q; an assignment to nobody clears both.
Result<bool, LibraryError> apply_face_person(Connection& conn, const Uuid& face, const oplog::FaceAssignment& a) {
  const std::string face_id = face.to_string();
  auto st = VORNELIC_TRY(prepare(conn, "SELECT asset_id FROM faces WHERE id = ?1"));
  st.bind(1, face_id);
  auto found = VORNELIC_TRY(column_texts(st));
  if (found.empty()) return false;
  std::optional<Uuid> shown;
  if (a.person_id) {
    // A person that is no tombstone (or has no row) stands for itself; only a
    // tombstone's chain needs the whole set.
    shown = *a.person_id;
    if (VORNELIC_TRY(is_tombstone(conn, *a.person_id))) shown = VORNELIC_TRY(resolve_in_catalog(conn, *a.person_id));
  }
  auto up = VORNELIC_TRY(prepare(conn,
                                 "UPDATE faces SET assigned_person_id = ?2, person_id = ?3, assigned_by_user = ?4\n"
                                 "WHERE id = ?1"));
  up.bind(1, face_id);
  up.bind(2, a.person_id ? std::optional<std::string>(a.person_id->to_string()) : std::nullopt);
  up.bind(3, shown ? std::optional<std::string>(shown->to_string()) : std::nullopt);
  up.bind(4, a.precedence());
  VORNELIC_TRY_VOID(run(up));
  // The face's former person is not looked up here; refresh_person_names compares the finished
  // text and skips the asset if it is the same.
  VORNELIC_TRY_VOID(names_changed(conn, {found.front()}));
  return true;
}

Result<void, LibraryError> apply_face_people(Connection& conn, std::span<const Uuid> faces,
                                             const oplog::FaceAssignment& a) {
  if (faces.empty()) return {};
  std::optional<Uuid> shown;
  if (a.person_id) {
    // The chain is resolved once for the whole batch, as all the faces get the same person.
    shown = *a.person_id;
    if (VORNELIC_TRY(is_tombstone(conn, *a.person_id))) shown = VORNELIC_TRY(resolve_in_catalog(conn, *a.person_id));
  }
  const auto text_of = [](const std::optional<Uuid>& u) {
    return u ? std::optional<std::string>(u->to_string()) : std::nullopt;
  };
  // The ids as a JSON array of their texts (hex digits and hyphens only).
  std::string ids = "[";
  // A length above 1 means something follows the opening bracket, so the comma goes before the
  // second and later ids: two faces give ["a","b"].
  for (const Uuid& face : faces) ids += (ids.size() > 1 ? ",\"" : "\"") + face.to_string() + "\"";
  ids += "]";
  // Read before the update, while person_id still tells whom the faces showed under. SQLite keeps
  // the written order of a CROSS JOIN, so it goes through the given ids and looks up the face for
  // each. Repeated ids yield repeated rows, which read_faces_seen folds together.
  auto sel = VORNELIC_TRY(prepare(conn,
                                  "SELECT f.asset_id, f.person_id FROM json_each(?1) j\n"
                                  "CROSS JOIN faces f ON f.id = j.value"));
  sel.bind(1, ids);
  auto [assets, before] = VORNELIC_TRY(read_faces_seen(sel));
  if (assets.empty()) return {};
  // Taken after the early returns for an empty list and for unknown faces, so neither leaves the
  // statistics held.
  const bool held = VORNELIC_TRY(library::catalog_indexes::hold_people_stats(conn));
  auto up = VORNELIC_TRY(prepare(conn,
                                 "UPDATE faces SET assigned_person_id = ?2, person_id = ?3, assigned_by_user = ?4\n"
                                 "WHERE id IN (SELECT value FROM json_each(?1))"));
  up.bind(1, ids).bind(2, text_of(a.person_id)).bind(3, text_of(shown)).bind(4, a.precedence());
  VORNELIC_TRY_VOID(run(up));
  if (held) VORNELIC_TRY_VOID(library::catalog_indexes::release_people_stats(conn));
  if (!VORNELIC_TRY(names_move(conn, before, text_of(shown)))) return {};
  return names_changed(conn, std::move(assets));
}

namespace {

// Returns true whenever the write succeeds: a missing person is created, so there is no
// counterpart to the missing face that makes apply_face return false.
Result<bool, LibraryError> apply_person(Connection& conn, const oplog::Op& op) {
  VORNELIC_TRY_VOID(apply_person_op(conn, op.entity.id, oplog::op_time(op), op.value));
  return true;
}

Result<bool, LibraryError> apply_face(Connection& conn, const oplog::Op& op) {
  // An op with another field is warned about and reported as true, with nothing written to the
  // face.
  if (op.value.field() != OpField::face_person) {
    oplog::apply::warn_other_entity(op);
    return true;
  }
  return apply_face_person(conn, op.entity.id, op.value.get<oplog::FaceAssignment>());
}

}  // namespace

Result<void, LibraryError> refresh_all_people(Connection& conn) {
  // Retirement comes first, because the query below and the name texts both rely on person_id
  // being settled. It refreshes only assets whose faces moved to a differently named person; the
  // pass after it catches names that changed while the faces stayed put.
  VORNELIC_TRY_VOID(recompute_retired(conn));
  auto st = VORNELIC_TRY(prepare(conn, "SELECT DISTINCT asset_id FROM faces WHERE person_id IS NOT NULL"));
  return refresh_person_names(conn, VORNELIC_TRY(column_texts(st)));
}

void register_op_appliers() {
  oplog::appliers::register_applier(oplog::EntityKind::person, {apply_person, nullptr, refresh_all_people});
  oplog::appliers::register_applier(oplog::EntityKind::face, {apply_face});
}

}  // namespace vornelic::faces::person_log
