/*
 * Checks the faces export between devices that share one library folder but keep catalogs of their
 * own. Each Device fills its catalog with the same photos under its own ids, puts faces in as an
 * analysis would, and exports them; results are compared as rows dumped to text. The tests follow
 * faces from one catalog through files and ops into another, let a file already in the folder
 * replace local faces, and let a changed generation clear the catalog before the export picks its
 * photos.
 */
#include <gtest/gtest.h>

#include "core/derived/artifact_files.h"
#include "core/derived/export.h"
#include "core/derived/faces_generation.h"
#include "core/derived/ingest.h"
#include "core/oplog/apply.h"
#include "core/oplog/reader.h"
#include "tests/derived/faces_world.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

namespace fs = std::filesystem;
using exports::ExportCounts;
using testing::a_face;

// One device of a shared library: the same photos as the others (by content
// hash), under ids of its own.
struct Device {
  // Declared before lib, because members are initialised in this order and lib is bound to the
  // library that sync holds.
  vornelic::testing::SyncDevice sync;
  library::Library& lib;
  // ids[i] is this device's id for photo i. Two devices agree on i and on the content hash, not on
  // the id.
  std::vector<Uuid> ids;

  Device(const fs::path& local, const fs::path& root, const std::vector<std::string>& statuses)
      : sync(local, root), lib(*sync.library) {
    std::vector<vornelic::testing::AssetRow> rows;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      ids.push_back(Uuid::new_v4());
      rows.push_back({.id = ids.back().to_string(), .original_path = "p" + std::to_string(i) + ".jpg",
                      .filename = "p.jpg", .face_scan_status = statuses[i]});
      // The hash depends only on the position, so photo 0 is 0x10 and photo 4 is 0x50 on each
      // device. From i = 16 on the byte would repeat, as 0x110 is cut to 0x10.
      rows.back().hash.bytes[0] = static_cast<std::uint8_t>(0x10 * (i + 1));
    }
    vornelic::testing::insert_assets(*lib.pool, rows);
  }

  // Faces as a face pass leaves them: rows, then the status of its analysis.
  void faces(std::size_t i, const std::vector<ArtifactFace>& faces) {
    // Read before the rows go in and written back after them, so that the status given to the
    // constructor stays and not one that comes with a done artifact.
    const std::string status = dump("SELECT face_scan_status FROM assets WHERE id = '" + ids[i].to_string() + "'")[0];
    auto conn = lib.pool->acquire();
    ASSERT_TRUE(rows::apply_artifact_rows(**conn, ids[i], DerivedArtifact{FacesArtifact{ArtifactOutcome::done, faces}}, 1));
    vornelic::testing::exec_sql(*lib.pool, "UPDATE assets SET face_scan_status = ?1 WHERE id = ?2",
                                {status, ids[i].to_string()});
  }
  ExportCounts export_faces() {
    // A failed export fails the test here but still yields zero counts, so the caller's comparison
    // can run.
    auto r = exports::export_pending(lib, DerivedKind::faces);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(ExportCounts{});
  }
  // Rows as text, "|" between columns.
  std::vector<std::string> dump(const std::string& sql) {
    auto conn = lib.pool->acquire();
    auto st = (*conn)->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    std::vector<std::string> out;
    // A step that fails ends the loop as the last row does; the rows read so far are returned.
    while (st && st->step().value_or(false)) {
      std::string line;
      for (int c = 0; c < st->column_count(); ++c) {
        if (c) line += '|';
        // A blob shows only its size, so a query that must compare contents wraps the column in
        // hex().
        line += st->is_null(c) ? "NULL" : st->column_type(c) == library::db::ColumnType::Blob
                                              ? "blob of " + std::to_string(st->column_blob_view(c).size())
                                              : st->column_text(c);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // Everything the faces kind puts in a catalog, keyed by content hash rather
  // than by this device's asset ids.
  std::vector<std::string> faces_state() {
    // Face and person ids are compared as they stand, since they travel with the artifact. The
    // LEFT JOIN keeps a face without an embedding in the list, with NULLs, instead of hiding it.
    auto out = dump(
        "SELECT hex(a.original_hash), f.id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.quality, f.person_id,\n"
        "       f.assigned_person_id, f.assigned_by_user, hex(e.embedding), e.dim\n"
        "  FROM faces f JOIN assets a ON a.id = f.asset_id LEFT JOIN face_embeddings e ON e.face_id = f.id\n"
        " ORDER BY f.id");
    for (auto& s : dump("SELECT hex(original_hash), face_scan_status FROM assets ORDER BY original_hash")) out.push_back(s);
    for (auto& s : dump("SELECT id, retired FROM people ORDER BY id")) out.push_back(s);
    return out;
  }
};

// Device a holds the results and b starts with each photo pending, so whatever b ends up with came
// through the shared folder.
TEST(FacesExport, ADeviceThatNeverAnalysedEndsWithTheSameFacesPeopleAndStatuses) {
  vornelic::testing::TempDir dir;
  const auto root = dir / "lib";
  const std::vector<std::string> statuses{"scanned", "decode_failed", "processing_failed", "pending", "scanned"};
  Device a(dir / "a", root, statuses);
  Device b(dir / "b", root, std::vector<std::string>(statuses.size(), "pending"));
  ASSERT_TRUE(generation::start_faces_generation(a.lib));
  const Uuid anna = Uuid::new_v4(), cluster = Uuid::new_v4();
  ArtifactFace placed = a_face(anna, true), found = a_face(cluster), lone = a_face();
  // The faces differ on purpose: an embedding of 512 floats beside ones of 4, a missing quality, a
  // person set by a user, one from clustering, and none at all.
  placed.embedding = std::vector<float>(512, -0.125f);
  lone.quality.reset();
  a.faces(0, {placed, found, lone});
  a.faces(4, {a_face(cluster)});

  // Five photos less the pending one make four files. The two failed ones count too, since their
  // status must reach b as well.
  EXPECT_EQ(a.export_faces(), (ExportCounts{.written = 4}));
  // The files lie in the generation's folder, one per finished photo; the
  // pending one has none.
  const auto folder = artifact_dir(a.lib, DerivedKind::faces);
  EXPECT_EQ(folder.relative, ".vornelic/derived/faces/v1." + *faces_generation_setting(a.lib));
  EXPECT_EQ(list_artifacts(folder, any_artifact)->hashes.size(), 4u);
  // The four files are announced by a single op, not one each.
  EXPECT_EQ(a.dump("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%artifacts_written%'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(a.export_faces(), ExportCounts{});  // all recorded
  a.sync.flush();

  ASSERT_TRUE(oplog::reader::pull(b.lib));
  // The pull may have ingested already, as it brings b a new generation, so the counts are not
  // compared, only the state that results.
  auto counts = ingest::ingest_kind(b.lib, DerivedKind::faces);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(b.faces_state(), a.faces_state());
  // Files taken in are recorded as exported too, which is why b's own export then finds nothing to
  // write.
  EXPECT_EQ(b.dump("SELECT COUNT(*) FROM derived_exports WHERE kind = 'faces'"), std::vector<std::string>{"4"});
  EXPECT_EQ(b.export_faces(), ExportCounts{});
}

// Both devices analysed the photo, and a exported first. The file's face must replace b's, and an
// op held for that face must then apply.
TEST(FacesExport, AFileAlreadyOnTheShareWinsOverLocalFacesAndTheOpsWaitingForItFollow) {
  vornelic::testing::TempDir dir;
  const auto root = dir / "lib";
  Device a(dir / "a", root, {"scanned"});
  Device b(dir / "b", root, {"scanned"});
  const ArtifactFace theirs = a_face(Uuid::new_v4());
  a.faces(0, {theirs});
  ASSERT_EQ(a.export_faces().written, 1u);

  // b analysed the photo too, before it saw a's file, and clustered the face
  // into a person of its own; meanwhile a user on a third device put a's face
  // to someone, which b holds until it has that face.
  const Uuid own_person = Uuid::new_v4(), chosen = Uuid::new_v4();
  b.faces(0, {a_face(own_person)});
  {
    auto conn = b.lib.pool->acquire();
    oplog::ApplyStats stats;
    // The op names a face that b lacks, so it is counted as waiting and kept instead of changing a
    // row.
    ASSERT_TRUE(oplog::apply::apply_op(
        **conn,
        oplog::Op{oplog::Hlc{1'700'000'000'000, 0, Uuid::new_v4()}, oplog::EntityKey::face(theirs.id),
                  oplog::OpValue::face_person({chosen, oplog::AssignmentSource::user})},
        stats));
    ASSERT_EQ(stats.waiting, 1u);
  }

  EXPECT_EQ(b.export_faces(), (ExportCounts{.adopted = 1}));
  // The face has the id from a's file but the person from the waiting op: the user's choice is
  // applied after the file's rows.
  EXPECT_EQ(b.dump("SELECT id, person_id, assigned_by_user FROM faces"),
            std::vector<std::string>{theirs.id.to_string() + "|" + chosen.to_string() + "|1"});
  // The person b had made lost its only face with the replacement and is gone too.
  EXPECT_EQ(b.dump("SELECT COUNT(*) FROM people WHERE id = '" + own_person.to_string() + "'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(b.dump("SELECT COUNT(*) FROM sync_pending"), std::vector<std::string>{"0"});
}

// The setting says "beef" while the catalog has no generation recorded, so the export resets
// first. That deletes the face and leaves no finished photo to select; hence zero counts, and the
// new generation's folder is not even created.
TEST(FacesExport, ANewGenerationDropsTheOldFacesBeforeAnythingIsSelected) {
  testing::FacesWorld w(1, "scanned");
  w.put_faces(0, {a_face()});
  w.set_generation(json::Value("beef"));
  auto r = exports::export_pending(w.lib, DerivedKind::faces);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, ExportCounts{});
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(w.text("SELECT faces_generation FROM derived_state"), "beef");
  EXPECT_FALSE(fs::exists(artifact_dir(w.lib, DerivedKind::faces).path()));
}

}  // namespace
}  // namespace vornelic::derived
