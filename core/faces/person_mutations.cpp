#include "core/faces/person_mutations.h"

#include "core/faces/person_log.h"
#include "core/library/db/pool.h"
#include "core/library/db/pragma_scope.h"
#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/oplog/journal.h"
#include "core/oplog/store.h"
#include "core/util/unicode_text.h"

namespace vornelic::faces::person_mutations {
namespace {

using oplog::EntityKey;
using oplog::OpValue;

LibraryError refusal(std::string text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, std::move(text)));
}

oplog::StampContext stamp(const library::Library& library) { return {*library.clock, library.op_device}; }

// A pooled connection in a write transaction; dropped uncommitted, it rolls back
// before the connection goes back to the pool, with its own settings.
//
// A merge or a move of many faces changes thousands of pages (the faces' rows
// lie all over their table): SQLite's default page cache of 2 MB spilled them
// into the log in the middle of the transaction and read them back from it,
// and the statement journal of each statement that fires triggers went to a
// temporary file, one write per page it changed. A larger cache and the
// statement journals in memory, for the edit alone.
constexpr std::string_view kEditCacheKib = "-65536";
//
// Such an edit also fills the log past its checkpoint size, and the copy of
// the log into the catalog file that SQLite then runs after the commit (its
// writes and its flush) was a third of the edit's time: the pool's thread runs
// it just after, while the reply goes out.

struct Write {
  library::db::PooledConnection conn;
  library::db::PragmaScope settings;
  library::db::DeferredCheckpoint checkpoint;
  library::db::Transaction tx;

  Connection& operator*() const { return *conn; }
  [[nodiscard]] Result<void, LibraryError> commit() {
    if (auto r = tx.commit(); !r) return fail(r.error());
    return {};
  }
};

Result<Write, LibraryError> begin_write(library::Library& library) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  library::db::PragmaScope settings(**conn, {{"cache_size", kEditCacheKib}, {"temp_store", "MEMORY"}});
  library::db::DeferredCheckpoint checkpoint(*library.pool, **conn);
  auto tx = library::db::Transaction::immediate(**conn);
  if (!tx) return fail(tx.error());
  return Write{*std::move(conn), std::move(settings), std::move(checkpoint), *std::move(tx)};
}

struct FaceOwner {
  std::optional<std::string> shown;     // person_id: where the face shows now
  std::optional<std::string> assigned;  // assigned_person_id
  bool by_user = false;
};

Result<std::optional<FaceOwner>, LibraryError> face_owner(Connection& conn, const Uuid& face) {
  auto st = VORNELIC_TRY(
      oplog::prepare(conn, "SELECT person_id, assigned_person_id, assigned_by_user FROM faces WHERE id = ?1"));
  st.bind(1, face.to_string());
  if (!VORNELIC_TRY(oplog::step(st))) return std::optional<FaceOwner>{};
  return std::optional<FaceOwner>{FaceOwner{st.column_opt_text(0), st.column_opt_text(1),
                                            st.column_opt_int64(2).value_or(0) != 0}};
}

// The faces to `to`, in list order, as one face after the other would go:
// a face is skipped only when the user already put it there (a face that
// merely shows under `to` through a merge or the clustering still gets the
// user's own assignment, so an unmerge or a rescan cannot take it away), or
// when it came earlier in the list; its op, then the release of its previous
// person's cover when it was that cover, then touches of both people. The ops
// are journalled in that order and their catalog writes made together.
Result<void, LibraryError> assign_faces_to_person(Connection& conn, const oplog::StampContext& ctx,
                                                  std::span<const Uuid> faces, const Uuid& to, std::int64_t at_ms) {
  const std::string to_text = to.to_string();
  std::vector<std::pair<EntityKey, OpValue>> ops;
  std::vector<Uuid> previous;  // to touch, each once
  std::set<Uuid> listed, touched;
  auto cover = VORNELIC_TRY(
      oplog::prepare(conn, "SELECT EXISTS(SELECT 1 FROM people WHERE id = ?1 AND cover_face_id = ?2)"));
  for (const Uuid& face : faces) {
    const auto owner = VORNELIC_TRY(face_owner(conn, face));
    if (!owner) return fail(refusal("face does not exist"));
    if (owner->by_user && owner->assigned == to_text && owner->shown == to_text) continue;
    if (!listed.insert(face).second) continue;  // moved already by its first listing
    ops.emplace_back(EntityKey::face(face), OpValue::face_person({to, oplog::AssignmentSource::user}));
    if (!owner->shown || *owner->shown == to_text) continue;
    const auto prev = Uuid::parse(*owner->shown);
    if (!prev) return fail(refusal(uuid_fault(*owner->shown)));
    // Only a release for this very face clears the person's cover, so the
    // cover as it stood before the first move answers for every face.
    cover.reset();
    cover.bind(1, prev->to_string()).bind(2, face.to_string());
    VORNELIC_TRY(oplog::step(cover));
    if (cover.column_int64(0) != 0)
      ops.emplace_back(EntityKey::person(*prev), OpValue::person_cover_face(std::nullopt));
    if (touched.insert(*prev).second) previous.push_back(*prev);
  }
  if (ops.empty()) return {};
  std::vector<Uuid> moved;
  for (const oplog::Op& op : VORNELIC_TRY(oplog::journal::stamp_ops(conn, ctx, std::move(ops)))) {
    if (op.entity.kind == oplog::EntityKind::face) {
      moved.push_back(op.entity.id);
      continue;
    }
    (void)VORNELIC_TRY(oplog::apply::apply_to_catalog(conn, op));
  }
  VORNELIC_TRY_VOID(person_log::apply_face_people(conn, moved, {to, oplog::AssignmentSource::user}));
  for (const Uuid& person : previous) VORNELIC_TRY_VOID(touch_person(conn, person, at_ms));
  return touch_person(conn, to, at_ms);
}

}  // namespace

Result<bool, LibraryError> person_is_live(Connection& conn, const Uuid& person) {
  auto st = VORNELIC_TRY(oplog::prepare(conn, "SELECT EXISTS(SELECT 1 FROM people WHERE id = ?1 AND retired = 0)"));
  st.bind(1, person.to_string());
  VORNELIC_TRY(oplog::step(st));
  return st.column_int64(0) != 0;
}

Result<void, LibraryError> touch_person(Connection& conn, const Uuid& person, std::int64_t at_ms) {
  auto st = VORNELIC_TRY(oplog::prepare(conn, "UPDATE people SET updated_at = ?1 WHERE id = ?2"));
  st.bind(1, at_ms).bind(2, person.to_string());
  return oplog::run(st);
}

std::optional<std::string> person_name_value(std::string_view name) {
  const std::string_view trimmed = util::trim_unicode_space(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void, LibraryError> apply_person_field(library::Library& library, const Uuid& person, OpValue value,
                                              std::int64_t at_ms) {
  auto w = VORNELIC_TRY(begin_write(library));
  if (VORNELIC_TRY(person_is_live(*w, person))) {
    VORNELIC_TRY_VOID(oplog::journal::record_op(*w, stamp(library), EntityKey::person(person), std::move(value)));
    VORNELIC_TRY_VOID(touch_person(*w, person, at_ms));
  }
  return w.commit();
}

Result<void, LibraryError> check_cover_face(library::Library& library, const Uuid& person, const Uuid& face) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  const auto owner = VORNELIC_TRY(face_owner(**conn, face));
  if (!owner || owner->shown != person.to_string()) return fail(refusal("cover face does not belong to person"));
  return {};
}

Result<void, LibraryError> merge_people(library::Library& library, const Uuid& src, const Uuid& dst,
                                        std::int64_t at_ms) {
  if (src == dst) return {};
  auto w = VORNELIC_TRY(begin_write(library));
  if (!VORNELIC_TRY(person_is_live(*w, src))) return w.commit();
  if (!VORNELIC_TRY(person_is_live(*w, dst))) return fail(refusal("destination person does not exist"));
  VORNELIC_TRY_VOID(
      oplog::journal::record_op(*w, stamp(library), EntityKey::person(src), OpValue::person_merged_into(dst)));
  VORNELIC_TRY_VOID(touch_person(*w, dst, at_ms));
  return w.commit();
}

Result<void, LibraryError> reassign_faces(library::Library& library, std::span<const Uuid> faces, const Uuid& to,
                                          std::int64_t at_ms) {
  if (faces.empty()) return {};
  auto w = VORNELIC_TRY(begin_write(library));
  if (!VORNELIC_TRY(person_is_live(*w, to))) return fail(refusal("destination person does not exist"));
  const auto ctx = stamp(library);
  person_log::DeferredNames names(*w);
  VORNELIC_TRY_VOID(assign_faces_to_person(*w, ctx, faces, to, at_ms));
  VORNELIC_TRY_VOID(names.finish());
  return w.commit();
}

Result<void, LibraryError> create_from_faces(library::Library& library, std::span<const Uuid> faces,
                                             const Uuid& new_id, std::optional<std::string> name,
                                             std::int64_t at_ms) {
  if (faces.empty()) return fail(refusal("cannot create a person from zero faces"));
  if (name) name = person_name_value(*name);
  auto w = VORNELIC_TRY(begin_write(library));
  {
    auto st = VORNELIC_TRY(oplog::prepare(*w,
                                          "INSERT INTO people (id, cover_face_id, hidden, created_at, updated_at)\n"
                                          "VALUES (?1, NULL, 0, ?2, ?2)"));
    st.bind(1, new_id.to_string()).bind(2, at_ms);
    VORNELIC_TRY_VOID(oplog::run(st));
  }
  const auto ctx = stamp(library);
  VORNELIC_TRY_VOID(oplog::journal::record_op(*w, ctx, EntityKey::person(new_id), OpValue::person_name(name)));
  person_log::DeferredNames names(*w);
  VORNELIC_TRY_VOID(assign_faces_to_person(*w, ctx, faces, new_id, at_ms));
  VORNELIC_TRY_VOID(names.finish());
  VORNELIC_TRY_VOID(touch_person(*w, new_id, at_ms));
  return w.commit();
}

}  // namespace vornelic::faces::person_mutations
