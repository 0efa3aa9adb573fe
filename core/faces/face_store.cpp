/*
 * Writes analysed faces and the clusterer's choices of person into the catalog, and clears them
 * for a new scan. store_asset_faces inserts rows without a person; the faces it returns go to the
 * clusterer, whose queue persist_cluster_assignments later takes to fill in the person of those
 * rows. Each operation that changes several rows holds one immediate transaction and commits as
 * its last database step, so an early return on an error leaves before the commit.
 */
#include "core/faces/face_store.h"

#include <algorithm>
#include <map>

#include "core/derived/face_rows.h"
#include "core/faces/face_vec.h"
#include "core/faces/person_log.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/oplog/journal.h"

namespace vornelic::faces {
namespace {

using library::db::Connection;
using library::db::DbError;
using library::db::Transaction;

FaceError db_error(DbError e) { return FaceError::database(std::move(e)); }
FaceError db_error(const library::LibraryError& e) { return FaceError::database(DbError{0, e.display()}); }

struct Box {
  double x, y, w, h;
};

// Intersection over union, from 0 to 1. Two boxes of 0.2 by 0.2 shifted sideways by 0.05 share
// 0.03 of a union of 0.05, which gives 0.6 and counts as the same face; shifted by 0.1 they share
// 0.02 of 0.06, a third, and count as two.
double overlap(const Box& a, const Box& b) {
  // The clamp to 0 matters for boxes apart on both axes: two negative extents would multiply to a
  // positive area.
  const double iw = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const double ih = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const double inter = iw * ih;
  const double uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0;
}

Result<void, DbError> run(Connection& conn, std::string_view sql) {
  auto st = VORNELIC_TRY(conn.prepare(sql));
  return st.run();
}

Result<std::vector<std::string>, DbError> column_texts(Connection& conn, std::string_view sql) {
  auto st = VORNELIC_TRY(conn.prepare(sql));
  std::vector<std::string> out;
  while (VORNELIC_TRY(st.step())) out.push_back(st.column_text(0));
  return out;
}

// Refers to the outer row as `people.id`, so it fits only a statement that names the table people
// without an alias.
constexpr std::string_view kNoSyncHistory =
    "NOT EXISTS (\n"
    "SELECT 1 FROM sync_field_clock c WHERE c.entity = 'person:' || people.id\n"
    ")";

}  // namespace

Result<void, FaceError> set_face_scan_status(library::db::Pool& pool, const Uuid& asset, std::string_view status) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto st = (*conn)->prepare("UPDATE assets SET face_scan_status = ?1 WHERE id = ?2");
  if (!st) return fail(db_error(st.error()));
  if (auto r = st->bind(1, status).bind(2, asset.to_string()).run(); !r) return fail(db_error(r.error()));
  return {};
}

Result<std::vector<AnalyzedFace>, FaceError> store_asset_faces(library::db::Pool& pool, const Uuid& asset,
                                                               std::vector<AnalyzedFace> faces,
                                                               std::int64_t created_at) {
  // Encode first: a wrong length ends the pass before anything is written.
  std::vector<std::vector<std::uint8_t>> blobs;
  // blobs[i] belongs to faces[i]; the insert loop relies on the shared index, so faces skipped
  // there have a blob as well.
  for (const AnalyzedFace& f : faces) {
    auto blob = face_vec::encode(f.embedding);
    if (!blob) return fail(FaceError::vector(blob.error()));
    blobs.push_back(std::move(*blob));
  }
  const auto write = [&](Connection& conn) -> Result<std::vector<AnalyzedFace>, DbError> {
    // The write lock comes before the stored boxes are read: no other writer can add a face
    // between the comparison and the inserts.
    auto tx = VORNELIC_TRY(Transaction::immediate(conn));
    const std::string asset_id = asset.to_string();
    std::vector<Box> stored;
    {
      auto st = VORNELIC_TRY(conn.prepare("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM faces WHERE asset_id = ?1"));
      st.bind(1, asset_id);
      while (VORNELIC_TRY(st.step()))
        stored.push_back({st.column_double(0), st.column_double(1), st.column_double(2), st.column_double(3)});
    }
    std::vector<AnalyzedFace> written;
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const AnalyzedFace& f = faces[i];
      const Box b{f.x, f.y, f.w, f.h};
      // The stored face wins: it keeps its id, box and embedding, and the new detection is neither
      // written nor returned. An overlap of exactly 0.5 is enough.
      if (std::any_of(stored.begin(), stored.end(), [&](const Box& s) { return overlap(s, b) >= kSameFaceOverlap; }))
        continue;
      const std::string id = f.id.to_string();
      auto ins = VORNELIC_TRY(conn.prepare(
          "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)"));
      VORNELIC_TRY_VOID(ins.bind(1, id)
                            .bind(2, asset_id)
                            .bind(3, f.x)
                            .bind(4, f.y)
                            .bind(5, f.w)
                            .bind(6, f.h)
                            .bind(7, static_cast<double>(f.quality))
                            .run());
      auto emb = VORNELIC_TRY(conn.prepare(
          "INSERT INTO face_embeddings (face_id, embedding, dim, created_at)\n"
          "VALUES (?1, ?2, ?3, ?4)\n"
          "ON CONFLICT(face_id) DO UPDATE SET\n"
          "embedding = excluded.embedding,\n"
          "dim = excluded.dim,\n"
          "created_at = excluded.created_at"));
      VORNELIC_TRY_VOID(emb.bind(1, id)
                            .bind_blob(2, blobs[i])
                            .bind(3, static_cast<std::int64_t>(f.embedding.size()))
                            .bind(4, created_at)
                            .run());
      // Later faces of this list are compared with it too, so of two detections of one face in the
      // same analysis the first is stored.
      stored.push_back(b);
      written.push_back(f);
    }
    // Reached with an empty list as well: a photo without faces becomes 'scanned' and is not
    // pending any more.
    auto status = VORNELIC_TRY(conn.prepare("UPDATE assets SET face_scan_status = 'scanned' WHERE id = ?1"));
    VORNELIC_TRY_VOID(status.bind(1, asset_id).run());
    VORNELIC_TRY_VOID(tx.commit());
    return written;
  };
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto written = write(**conn);
  if (!written) return fail(db_error(written.error()));
  return std::move(*written);
}

Result<void, FaceError> persist_cluster_assignments(library::db::Pool& pool, SharedClusterer& clusterer,
                                                    std::int64_t t) {
  // Flush and take share one hold of the guard, so no face can slip in between them. The guard is
  // then free during the database work.
  std::vector<cluster::ClusterAssignment> queue = clusterer.with([](cluster::FaceClusterer& c) {
    c.flush();
    return c.take_assignments();
  });
  if (queue.empty()) return {};
  const auto write = [&](Connection& conn) -> Result<void, FaceError> {
    auto tx = Transaction::immediate(conn);
    if (!tx) return fail(db_error(tx.error()));
    // Loaded inside the transaction: no other writer can merge or delete a person between this and
    // the updates below.
    auto tombstones = person_log::load_tombstones(conn);
    if (!tombstones) return fail(db_error(tombstones.error()));
    // A person deleted while the pass ran stands for a new one, the same for
    // every face of its group.
    std::map<Uuid, Uuid> replaced;
    const auto insert_person = [&](const Uuid& person) -> Result<void, DbError> {
      auto st = VORNELIC_TRY(conn.prepare(
          "INSERT OR IGNORE INTO people (id, name, cover_face_id, hidden, created_at, updated_at)\n"
          "VALUES (?1, NULL, NULL, 0, ?2, ?2)"));
      return st.bind(1, person.to_string()).bind(2, t).run();
    };
    // The photos whose faces joined a named person: their search names follow.
    std::vector<std::string> named_assets;
    // Example, with no assignment marked new_person: faces 1 and 2 were put to P, face 3 to Q. If
    // P was deleted, face 1 creates N and records P to N, and face 2 finds N in `replaced`. If Q
    // was merged into R, face 3 gets R as its person but keeps Q as its assigned person.
    for (const cluster::ClusterAssignment& a : queue) {
      Uuid person = a.person_id;
      // The person the face was put to, remembered as an ingest remembers it:
      // a later unmerge brings the face back to it on every device.
      Uuid assigned = a.person_id;
      if (a.new_person) {
        if (auto r = insert_person(person); !r) return fail(db_error(r.error()));
      } else if (const auto live = person_log::resolve_person(*tombstones, a.person_id)) {
        person = *live;
      } else if (const auto it = replaced.find(a.person_id); it != replaced.end()) {
        person = it->second;
      } else {
        person = Uuid::new_v4();
        replaced.emplace(a.person_id, person);
        if (auto r = insert_person(person); !r) return fail(db_error(r.error()));
      }
      // A group whose person went stands for the new one.
      if (replaced.contains(a.person_id)) assigned = person;
      auto st = conn.prepare("UPDATE faces SET person_id = ?1, assigned_person_id = ?3 WHERE id = ?2");
      if (!st) return fail(db_error(st.error()));
      if (auto r = st->bind(1, person.to_string()).bind(2, a.face_id.to_string()).bind(3, assigned.to_string()).run(); !r)
        return fail(db_error(r.error()));
      // Asked after the update, so the join sees the new person; someone without a name gives no
      // row and the photo needs no refresh.
      auto named = conn.prepare(
          "SELECT f.asset_id FROM faces f JOIN people p ON p.id = f.person_id WHERE f.id = ?1 AND p.name IS NOT NULL");
      if (!named) return fail(db_error(named.error()));
      named->bind(1, a.face_id.to_string());
      auto row = named->step();
      if (!row) return fail(db_error(row.error()));
      if (*row && std::find(named_assets.begin(), named_assets.end(), named->column_text(0)) == named_assets.end())
        named_assets.push_back(named->column_text(0));
    }
    if (auto r = person_log::refresh_person_names(conn, named_assets); !r) return fail(db_error(r.error()));
    if (auto r = tx->commit(); !r) return fail(db_error(r.error()));
    return {};
  };
  auto conn = pool.acquire();
  // A failure to get a connection takes the same path as a failed write, so the queue is given
  // back then as well.
  Result<void, FaceError> stored = conn ? write(**conn) : Result<void, FaceError>(fail(db_error(conn.error())));
  if (!stored) {
    // Nothing of the queue is in the catalog: it waits for the next flush.
    clusterer.with([&](cluster::FaceClusterer& c) { c.requeue(std::move(queue)); });
  }
  return stored;
}

// People with sync history survive as rows without faces: delete_synced_people has to journal
// their deletion beforehand if they are to go too.
Result<void, library::LibraryError> reset_all_faces(library::db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(Transaction::immediate(*conn));
  // The rule every device applies when the new faces generation reaches it.
  VORNELIC_TRY_VOID(derived::rows::clear_covers_for_new_generation(*conn));
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM face_embeddings"));
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM faces"));
  VORNELIC_TRY_VOID(run(*conn, std::string("DELETE FROM people WHERE ") + std::string(kNoSyncHistory)));
  // An asset marked 'decode_failed' keeps that status, and one in the trash keeps whatever it has.
  VORNELIC_TRY_VOID(run(*conn,
                        "UPDATE assets\n"
                        "SET face_scan_status = 'pending'\n"
                        "WHERE deleted_at IS NULL\n"
                        "AND face_scan_status IN ('scanned', 'processing_failed')"));
  // No face shows anyone now: every name in the search index goes.
  VORNELIC_TRY_VOID(person_log::refresh_person_names(
      *conn, VORNELIC_TRY(column_texts(*conn, "SELECT asset_id FROM assets_fts_map WHERE person_names <> ''"))));
  VORNELIC_TRY_VOID(tx.commit());
  return {};
}

Result<std::int64_t, DbError> people_count(library::db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT COUNT(*) FROM people"));
  return st.single_int64();
}

// Order matters: the anchors are chosen while covers and faces are still whole, and the later
// deletions are written as everything those anchors do not hold.
Result<void, library::LibraryError> reset_for_rescan_preserving_people(library::db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(Transaction::immediate(*conn));
  // The key lets a face chosen twice, as cover and as placed by the user, count once. No NULL may
  // get in: `NOT IN` over a list holding a NULL is never true, and the deletions of faces and
  // embeddings below would then remove nothing.
  VORNELIC_TRY_VOID(run(*conn, "CREATE TEMP TABLE IF NOT EXISTS rescan_anchors (face_id TEXT PRIMARY KEY)"));
  // A temp table belongs to its connection, which the pool hands out again; ids left from an
  // earlier run would keep faces by mistake.
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM rescan_anchors"));
  // One anchor per live person: its cover when the cover is one of its own
  // faces, else the first of its faces (a cover naming a missing face or
  // someone else's would leave a named person with nothing).
  VORNELIC_TRY_VOID(run(*conn,
                        "INSERT OR IGNORE INTO rescan_anchors (face_id)\n"
                        "SELECT anchor FROM (SELECT COALESCE(\n"
                        "  (SELECT f.id FROM faces f WHERE f.id = p.cover_face_id AND f.person_id = p.id),\n"
                        "  (SELECT f.id FROM faces f WHERE f.person_id = p.id LIMIT 1)) AS anchor\n"
                        "  FROM people p WHERE p.retired = 0)\n"
                        "WHERE anchor IS NOT NULL"));
  // Adds to the one anchor per person: someone with 40 faces, 3 of them placed by the user and the
  // cover among those 3, keeps 3 and loses 37.
  VORNELIC_TRY_VOID(run(*conn,
                        "INSERT OR IGNORE INTO rescan_anchors (face_id)\n"
                        "SELECT id FROM faces WHERE assigned_by_user = 1 AND person_id IS NOT NULL"));
  // Every live person with a face has an anchor by now, so this removes, as far as they have no
  // sync history, people without any face and retired ones without a face the user placed.
  VORNELIC_TRY_VOID(run(*conn, std::string("DELETE FROM people WHERE id NOT IN (\n"
                                           "  SELECT f.person_id FROM faces f JOIN rescan_anchors r ON r.face_id = f.id\n"
                                           "  WHERE f.person_id IS NOT NULL)\n"
                                           "AND ") +
                                   std::string(kNoSyncHistory)));
  // A cover on a person's own face is that person's anchor and stays; every
  // other cover naming a face goes. The other devices apply the same rule
  // when the new faces generation this rescan starts reaches them, and the
  // anchors come back to them with their ids.
  VORNELIC_TRY_VOID(derived::rows::clear_covers_for_new_generation(*conn));
  const std::vector<std::string> touched = VORNELIC_TRY(column_texts(
      *conn, "SELECT DISTINCT asset_id FROM faces WHERE id NOT IN (SELECT face_id FROM rescan_anchors)"));
  // Anchors keep their embeddings too: the next pass seeds its clusterer with them, so faces found
  // again can join the same people.
  VORNELIC_TRY_VOID(
      run(*conn, "DELETE FROM face_embeddings WHERE face_id NOT IN (SELECT face_id FROM rescan_anchors)"));
  VORNELIC_TRY_VOID(run(*conn, "DELETE FROM faces WHERE id NOT IN (SELECT face_id FROM rescan_anchors)"));
  // The photos that lost faces name only the people their anchors show.
  VORNELIC_TRY_VOID(person_log::refresh_person_names(*conn, touched));
  // Every reset asset is scanned again, those with anchors too: their other
  // faces come back, the anchors are recognised by overlap and kept once.
  VORNELIC_TRY_VOID(run(*conn,
                        "UPDATE assets\n"
                        "SET face_scan_status = 'pending'\n"
                        "WHERE deleted_at IS NULL\n"
                        "AND face_scan_status IN ('scanned', 'processing_failed')"));
  VORNELIC_TRY_VOID(run(*conn, "DROP TABLE rescan_anchors"));
  VORNELIC_TRY_VOID(tx.commit());
  return {};
}

Result<void, library::LibraryError> delete_synced_people(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(Transaction::immediate(*conn));
  std::vector<std::string> ids;
  {
    // The ids are gathered first and the select is closed, so record_op does not write while it is
    // still being stepped.
    auto st = VORNELIC_TRY(conn->prepare(
        "SELECT id FROM people WHERE retired = 0 AND EXISTS (\n"
        "SELECT 1 FROM sync_field_clock c WHERE c.entity = 'person:' || people.id)"));
    while (VORNELIC_TRY(st.step())) ids.push_back(st.column_text(0));
  }
  const oplog::StampContext ctx{*library.clock, library.op_device};
  for (const std::string& text : ids) {
    const auto id = Uuid::parse(text);
    // One id that does not parse ends the whole call before the commit, so no deletion is
    // journaled.
    if (!id)
      return fail(library::LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text))));
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, oplog::EntityKey::person(*id),
                                                oplog::OpValue::person_deleted(true)));
  }
  VORNELIC_TRY_VOID(tx.commit());
  return {};
}

}  // namespace vornelic::faces
