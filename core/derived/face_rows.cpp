/*
 * Moves one asset's faces between catalog rows and the artifact form, and keeps people and search
 * names in step. Writing stores each face, then its embedding, then its person, and hands the
 * assignment to the op log's face writer; reading joins the same tables back, turning values that
 * cannot be carried into row faults. Clearing deletes faces first and judges people afterwards, by
 * the faces still left. The functions share no state but the caller's connection, so a failure
 * midway leaves earlier writes in place until the caller rolls back.
 */
#include "core/derived/face_rows.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/derived/local_rows.h"
#include "core/observability/log.h"
#include "core/oplog/appliers.h"
#include "core/search/fts_writer.h"
#include "core/util/float_blob.h"

namespace vornelic::derived::rows {

namespace {

using library::LibraryError;
using library::db::Connection;
using library::db::Statement;

constexpr std::string_view kTarget = "vornelic_core::derived::ingest";

// The person log writes a face's assignment; the op log holds its writer for
// face ops (the faces subsystem registers it), which this reaches without
// going through the gate: no op, no field clock.
Result<void, LibraryError> assign_face(Connection& conn, const Uuid& face, const oplog::FaceAssignment& assignment) {
  // The op exists only in memory, to carry the face id and the assignment to the writer; its Hlc
  // stays at the default because nothing is journalled.
  const oplog::Op op{oplog::Hlc{}, oplog::EntityKey::face(face), oplog::OpValue::face_person(assignment)};
  VORNELIC_TRY(oplog::appliers::applier_for(oplog::EntityKind::face).write(conn, op));
  return {};
}

Result<Uuid, LibraryError> uuid_column(const Statement& st, int col) {
  const std::string text = st.column_text(col);
  auto id = Uuid::parse(text);
  if (!id) return fail(row_fault(uuid_fault(text)));
  return *id;
}

// SQLite stores a bound NaN as NULL but keeps infinities, so a number column can still hold a
// value that fails here. `what` names the value in the fault.
Result<double, LibraryError> finite(double v, std::string_view what) {
  if (!std::isfinite(v)) return fail(row_fault(std::string(what) + " is not a finite number"));
  return v;
}

// A box value as carried: NULL reads as 0.0.
Result<double, LibraryError> box_value(const Statement& st, int col) {
  if (st.is_null(col)) return 0.0;
  return finite(st.column_double(col), "a face's box");
}

// Loads the whole search document and writes it back with only the names emptied, so its other
// texts survive. An asset without a document, or with no names, costs no write.
Result<void, LibraryError> set_person_names_empty(Connection& conn, const std::string& asset_id) {
  auto row = VORNELIC_TRY(search::fts_writer::load_row(conn, asset_id));
  if (!row || row->person_names.empty()) return {};
  row->person_names.clear();
  return search::fts_writer::write_row(conn, asset_id, *row);
}

}  // namespace

Result<void, LibraryError> write_face_rows(Connection& conn, const Uuid& asset_id,
                                           const std::vector<ArtifactFace>& faces, std::int64_t now) {
  const std::string asset = asset_id.to_string();
  for (const ArtifactFace& face : faces) {
    const std::string id = face.id.to_string();
    auto ins = VORNELIC_TRY(conn.prepare(
        "INSERT OR IGNORE INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    VORNELIC_TRY_VOID(ins.bind(1, id)
                          .bind(2, asset)
                          .bind(3, face.bbox[0])
                          .bind(4, face.bbox[1])
                          .bind(5, face.bbox[2])
                          .bind(6, face.bbox[3])
                          .bind(7, face.quality)
                          .run());
    // Zero changes means the insert was ignored. This has to be asked before another statement
    // writes, since the count is that of the latest one.
    if (conn.changes() == 0) {
      auto owner = VORNELIC_TRY(conn.prepare("SELECT asset_id FROM faces WHERE id = ?1"));
      owner.bind(1, id);
      // A face already stored for this same asset falls through, to get a missing embedding and
      // the artifact's assignment.
      if (VORNELIC_TRY(owner.step()) && owner.column_text(0) != asset) {
        log::warn(kTarget, "derived: an artifact names a face of another photo; that face is left alone",
                  {{"face", id}, {"asset", asset}});
        continue;
      }
    }
    auto emb = VORNELIC_TRY(conn.prepare(
        "INSERT OR IGNORE INTO face_embeddings (face_id, embedding, dim, created_at)\n"
        "         VALUES (?1, ?2, ?3, ?4)"));
    const auto blob = util::floats_to_le_bytes(face.embedding);
    // `dim` counts floats, not bytes: an embedding of 3 floats is stored as a 12-byte blob with
    // dim 3.
    VORNELIC_TRY_VOID(emb.bind(1, id)
                          .bind_blob(2, blob)
                          .bind(3, static_cast<std::int64_t>(face.embedding.size()))
                          .bind(4, now)
                          .run());
    // A face naming nobody leaves an assignment already stored as it is; nothing is unassigned
    // here.
    if (!face.person_id) continue;
    // The person's row goes in before the assignment that refers to it. A new person gets `now`
    // for both times; an existing one keeps its own.
    auto person = VORNELIC_TRY(conn.prepare("INSERT OR IGNORE INTO people (id, created_at, updated_at) VALUES (?1, ?2, ?2)"));
    VORNELIC_TRY_VOID(person.bind(1, face.person_id->to_string()).bind(2, now).run());
    VORNELIC_TRY_VOID(assign_face(conn, face.id,
                                  {*face.person_id, face.assigned_by_user ? oplog::AssignmentSource::user
                                                                          : oplog::AssignmentSource::automatic}));
  }
  return {};
}

// COUNT(*) yields a row even when nothing matches, so an unknown asset gives false rather than an
// error.
Result<bool, LibraryError> has_face_rows(Connection& conn, const Uuid& asset_id) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT COUNT(*) FROM faces WHERE asset_id = ?1"));
  st.bind(1, asset_id.to_string());
  return VORNELIC_TRY(st.single_int64()) > 0;
}

Result<FacesArtifact, LibraryError> read_local_faces(Connection& conn, const Uuid& asset_id, ArtifactOutcome outcome) {
  FacesArtifact out;
  out.outcome = outcome;
  // The LEFT JOIN keeps faces that have no embedding; an inner join would silently drop them from
  // the artifact.
  auto st = VORNELIC_TRY(conn.prepare(
      "SELECT f.id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.quality,\n"
      "                COALESCE(f.assigned_person_id, f.person_id), f.assigned_by_user, e.embedding\n"
      "           FROM faces f\n"
      "           LEFT JOIN face_embeddings e ON e.face_id = f.id\n"
      "          WHERE f.asset_id = ?1\n"
      "          ORDER BY f.id"));
  st.bind(1, asset_id.to_string());
  while (VORNELIC_TRY(st.step())) {
    ArtifactFace face;
    face.id = VORNELIC_TRY(uuid_column(st, 0));
    for (int i = 0; i < 4; ++i) face.bbox[i] = VORNELIC_TRY(box_value(st, 1 + i));
    if (!st.is_null(5)) face.quality = VORNELIC_TRY(finite(st.column_double(5), "a face's quality"));
    if (!st.is_null(6)) face.person_id = VORNELIC_TRY(uuid_column(st, 6));
    face.assigned_by_user = st.column_int64(7) != 0;
    if (!st.is_null(8)) {
      face.embedding = util::floats_from_le_bytes(st.column_blob_view(8));
      // A single bad float fails the whole asset, not just its face, so no partial list of faces
      // is returned.
      for (float v : face.embedding)
        if (!std::isfinite(v)) return fail(row_fault("a face's embedding holds a value that is not a finite number"));
    }
    out.faces.push_back(std::move(face));
  }
  return out;
}

// The order matters: the people are collected while the faces still link to them, and the
// embeddings go while the subquery can still find their faces.
Result<void, LibraryError> clear_face_rows(Connection& conn, const Uuid& asset_id) {
  const std::string id = asset_id.to_string();
  std::vector<std::string> people;
  {
    auto st = VORNELIC_TRY(
        conn.prepare("SELECT DISTINCT person_id FROM faces WHERE asset_id = ?1 AND person_id IS NOT NULL"));
    st.bind(1, id);
    while (VORNELIC_TRY(st.step())) people.push_back(st.column_text(0));
  }
  auto emb = VORNELIC_TRY(
      conn.prepare("DELETE FROM face_embeddings WHERE face_id IN (SELECT id FROM faces WHERE asset_id = ?1)"));
  VORNELIC_TRY_VOID(emb.bind(1, id).run());
  auto faces = VORNELIC_TRY(conn.prepare("DELETE FROM faces WHERE asset_id = ?1"));
  VORNELIC_TRY_VOID(faces.bind(1, id).run());
  for (const std::string& person : people) {
    // Runs after the deletes, so only other assets' faces count. A person shown on photos A and B
    // stays when A is cleared, and goes when B is cleared too, unless a sync_field_clock row names
    // them.
    auto del = VORNELIC_TRY(conn.prepare(
        "DELETE FROM people\n"
        "              WHERE id = ?1\n"
        "                AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.person_id = ?1)\n"
        "                AND NOT EXISTS (SELECT 1 FROM sync_field_clock c WHERE c.entity = 'person:' || ?1)"));
    VORNELIC_TRY_VOID(del.bind(1, person).run());
  }
  // The names would otherwise stay searchable until a face of the incoming
  // artifact names someone, and for ever when none does.
  return set_person_names_empty(conn, id);
}

// Must run while the faces are still stored: once they are deleted the first condition matches
// nothing, and wrong covers would stay. If P's cover is face F and F shows Q, the cover is
// cleared; if F shows P, or shows nobody and so fails the match, the first case keeps it and the
// second clears it.
Result<void, LibraryError> clear_covers_for_new_generation(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare(
      "UPDATE people SET cover_face_id = NULL\n"
      "WHERE cover_face_id IN (SELECT id FROM faces)\n"
      "AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.id = people.cover_face_id AND f.person_id = people.id)"));
  VORNELIC_TRY_VOID(st.run());
  return {};
}

// The ids are gathered first, so the query is finished before any document is rewritten.
Result<void, LibraryError> clear_all_person_names(Connection& conn) {
  std::vector<std::string> assets;
  {
    auto st = VORNELIC_TRY(conn.prepare("SELECT asset_id FROM assets_fts_map WHERE person_names <> ''"));
    while (VORNELIC_TRY(st.step())) assets.push_back(st.column_text(0));
  }
  for (const std::string& asset : assets) VORNELIC_TRY_VOID(set_person_names_empty(conn, asset));
  return {};
}

}  // namespace vornelic::derived::rows
