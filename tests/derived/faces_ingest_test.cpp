/*
 * Checks how face artifacts found in the library's folder enter a catalog. The tests write encoded
 * files straight into a generation's folder, run the ingest or a pull, and then read the rows, the
 * statuses and the recorded generation. They cover which assets may take a file, the reset that
 * comes before reading when the generation has changed, and a rescan on one device replacing the
 * faces of another.
 */
#include <gtest/gtest.h>

#include "core/derived/artifact_files.h"
#include "core/derived/faces_generation.h"
#include "core/derived/ingest.h"
#include "core/oplog/apply.h"
#include "core/oplog/reader.h"
#include "tests/derived/faces_world.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

using testing::a_face;
using testing::FacesWorld;

// The bytes of a finished analysis; an empty list would be a photo scanned without finding a face.
std::string faces_bytes(std::vector<ArtifactFace> faces) {
  return DerivedArtifact{FacesArtifact{ArtifactOutcome::done, std::move(faces)}}.encode();
}

// Expects a new file, so a test can publish once per hash and folder. The ASSERT leaves only this
// helper on failure; the test itself goes on.
void publish(const ArtifactFolder& folder, const hash::ContentHash& hash, std::string_view bytes) {
  ASSERT_EQ(write_artifact(folder, hash, bytes).value(), WriteOutcome::written);
}

// Every row's column 0 as text.
std::vector<std::string> texts(library::db::Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st);
  // Stays empty when no row matches, which a comparison with a one-element vector then reports.
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// An error is reported here and turned into zero counts, so callers can compare the result
// directly.
ingest::IngestCounts ingest_faces(library::Library& lib) {
  auto r = ingest::ingest_kind(lib, DerivedKind::faces);
  EXPECT_TRUE(r) << r.error().display();
  return r.value_or(ingest::IngestCounts{});
}

// Four assets, each with a file, of which only the first may take it: the second has a face
// already, the third is not pending, and the fourth has a file that cannot be decoded.
TEST(FacesIngest, FacesArriveForPendingAssetsWithoutFacesAndTheOpsWaitingForThemFollow) {
  FacesWorld w(4);
  const auto folder = artifact_dir(w.lib, DerivedKind::faces);
  const Uuid clustered = Uuid::new_v4(), chosen = Uuid::new_v4();
  const ArtifactFace arriving = a_face(clustered);
  // Two faces, so that the op below changes one of them and the count still shows that both
  // arrived.
  publish(folder, w.assets[0].hash, faces_bytes({arriving, a_face()}));
  // Pending but with a face of its own (an anchor "Look again" kept).
  w.put_faces(1, {a_face()});
  publish(folder, w.assets[1].hash, faces_bytes({a_face()}));
  w.exec("UPDATE assets SET face_scan_status = 'scanned' WHERE id = ?1", {w.assets[2].id});
  publish(folder, w.assets[2].hash, faces_bytes({a_face()}));
  publish(folder, w.assets[3].hash, "not a record");

  // Another device's user put the arriving face to a person before this
  // device had the face: the op waits for it.
  {
    // The connection goes back to the pool at the end of this block, before the ingest runs.
    auto conn = w.lib.pool->acquire();
    oplog::ApplyStats stats;
    const oplog::Op op{oplog::Hlc{1'700'000'000'000, 0, Uuid::new_v4()}, oplog::EntityKey::face(arriving.id),
                       oplog::OpValue::face_person({chosen, oplog::AssignmentSource::user})};
    ASSERT_TRUE(oplog::apply::apply_op(**conn, op, stats));
    ASSERT_EQ(stats.waiting, 1u);
  }

  // One file applied and one bad. The assets that may not take theirs count in neither number.
  EXPECT_EQ(ingest_faces(w.lib), (ingest::IngestCounts{1, 1}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1", {w.assets[0].id}), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1", {w.assets[1].id}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1", {w.assets[2].id}), 0);
  EXPECT_EQ(w.text("SELECT face_scan_status FROM assets WHERE id = ?1", {w.assets[0].id}), "scanned");
  EXPECT_EQ(w.text("SELECT face_scan_status FROM assets WHERE id = ?1", {w.assets[1].id}), "pending");
  // Only the file taken in is recorded; neither the skipped ones nor the bad one leave a row.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM derived_exports WHERE kind = 'faces'"), 1);
  // The user's choice wins over the clustering the artifact carried.
  EXPECT_EQ(w.text("SELECT person_id || ' ' || assigned_by_user FROM faces WHERE id = ?1", {arriving.id.to_string()}),
            chosen.to_string() + " 1");
  // The op was used up when its face arrived and no longer waits.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM sync_pending"), 0);
}

// Both assets start as scanned, so a file can come in only if the reset has first dropped the
// faces and made them pending again.
TEST(FacesIngest, ANewGenerationClearsTheOldFacesFirstAndOnlyItsFolderIsRead) {
  FacesWorld w(2, "scanned");
  w.put_faces(0, {a_face(), a_face()});
  w.put_faces(1, {a_face()});
  w.set_generation(json::Value("beef"));
  const ArtifactFace fresh = a_face();
  // The folder is worked out from the setting, so it must be asked for after set_generation.
  publish(artifact_dir(w.lib, DerivedKind::faces), w.assets[0].hash, faces_bytes({fresh}));
  // A valid file for the second asset, but in the folder used without a generation. The ingest
  // must leave it alone, so that asset stays pending.
  publish(artifact_folder(w.lib.root, DerivedKind::faces, std::nullopt), w.assets[1].hash, faces_bytes({a_face()}));

  // The file in the other folder is not even counted as bad, since that folder is not listed.
  EXPECT_EQ(ingest_faces(w.lib), (ingest::IngestCounts{1, 0}));
  EXPECT_EQ(w.text("SELECT group_concat(id) FROM faces"), fresh.id.to_string());
  EXPECT_EQ(w.text("SELECT face_scan_status FROM assets WHERE id = ?1", {w.assets[1].id}), "pending");
  EXPECT_EQ(w.text("SELECT faces_generation FROM derived_state"), "beef");
}

// A rescan on one device: its new generation travels as a setting op, and the
// other device, at the pull that brings it, drops its own faces and takes the
// rescanning device's new ones.
TEST(FacesIngest, ARescanOnOneDeviceReachesTheOther) {
  vornelic::testing::TempDir dir;
  const auto root = dir / "lib";
  vornelic::testing::SyncDevice a(dir / "a", root, "a");
  vornelic::testing::SyncDevice b(dir / "b", root, "b");
  vornelic::testing::AssetRow photo{.id = Uuid::new_v4().to_string(), .original_path = "p.jpg", .filename = "p.jpg",
                                    .face_scan_status = "scanned"};
  photo.hash.bytes[0] = 7;
  // Both devices hold the same photo under the same id and hash; the hash is what ties the
  // published file to b's asset.
  for (auto* d : {&a, &b}) vornelic::testing::insert_asset(*d->library->pool, photo);
  const Uuid asset = *Uuid::parse(photo.id);
  {
    auto conn = b.library->pool->acquire();
    // A face of b's own from before the rescan. It must be gone after the pull.
    ASSERT_TRUE(rows::apply_artifact_rows(**conn, asset, DerivedArtifact{FacesArtifact{ArtifactOutcome::done, {a_face()}}}, 1));
  }

  // Starting the generation has to come before publishing, or the file would land in the folder of
  // the old one.
  ASSERT_TRUE(generation::start_faces_generation(*a.library));
  const ArtifactFace found_again = a_face(Uuid::new_v4());
  publish(artifact_dir(*a.library, DerivedKind::faces), photo.hash, faces_bytes({found_again}));
  // Sends the setting op. The file was put in the folder by hand, so no op announces it.
  a.flush();

  // The pull that brings the new generation ingests, though no export was
  // announced yet.
  auto pulled = oplog::reader::pull(*b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_EQ(faces_generation_setting(*b.library), faces_generation_setting(*a.library));
  // One row with the new face and its person: b's old face was dropped and the rescan's taken in
  // within the same pull.
  EXPECT_EQ(texts(*b.library->pool, "SELECT id || ' ' || person_id FROM faces"),
            std::vector<std::string>{found_again.id.to_string() + " " + found_again.person_id->to_string()});
  // The reset also recorded the new generation, so b's next sync finds the catalog in line and
  // keeps these faces.
  EXPECT_EQ(texts(*b.library->pool, "SELECT faces_generation FROM derived_state"),
            std::vector<std::string>{*faces_generation_setting(*a.library)});
}

}  // namespace
}  // namespace vornelic::derived
