// The face pass's catalog writes: one asset's faces as one step, assignments
// in one transaction through the tombstones, and the two resets.
#include <gtest/gtest.h>

#include "core/faces/face_store.h"
#include "core/faces/face_vec.h"
#include "core/faces/person_log.h"
#include "core/search/fts_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"

namespace vornelic::faces {
namespace {

using testing::exec_sql;
using testing::query_int;

// A unit vector along axis k, for k below 512. Faces with the same k are identical to the
// clusterer (dot product 1), those with different k have nothing in common (dot product 0).
std::vector<float> unit(std::size_t k) {
  std::vector<float> v(512, 0.0f);
  v[k] = 1.0f;
  return v;
}

// The box is given as fractions of the photo, 0.2 wide and high from (x, y). Every call makes a
// new id, so two calls with the same arguments are two faces at the same place.
AnalyzedFace face_at(double x, double y, std::size_t k = 0) {
  return AnalyzedFace{unit(k), Uuid::new_v4(), x, y, 0.2, 0.2, 0.9f};
}

// A library with helpers for rows and counts. The number n goes into both the path and the hash,
// so a test with several assets gives each its own n.
struct StoreWorld : testing::LibraryWorld {
  library::db::Pool& pool = *lib->pool;
  std::string asset(const std::string& status = "pending", int n = 1) {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.original_path = "p" + std::to_string(n) + ".jpg";
    row.filename = row.original_path;
    row.hash.bytes[0] = static_cast<std::uint8_t>(n);
    row.face_scan_status = status;
    testing::insert_asset(pool, row);
    return row.id;
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return query_int(pool, sql, args);
  }
};

TEST(StoreAssetFaces, FacesEmbeddingsAndStatusTogether) {
  StoreWorld w;
  const auto id = *Uuid::parse(w.asset());
  auto a = face_at(0.1, 0.1), b = face_at(0.6, 0.6, 1);
  const auto written = store_asset_faces(w.pool, id, {a, b}, 4242);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1 AND person_id IS NULL", {id.to_string()}), 2);
  // The time handed in becomes created_at, and 512 floats of 4 bytes make 2048 bytes.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM face_embeddings WHERE created_at = 4242 AND dim = 512 AND length(embedding) = 2048"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'scanned'"), 1);
  // The same faces seen again (a retry, an anchor kept by "Look again") are
  // not stored twice; a new one beside them is.
  auto again = face_at(0.11, 0.1), other = face_at(0.35, 0.1, 2);
  const auto second = store_asset_faces(w.pool, id, {again, other}, 5000);
  ASSERT_TRUE(second);
  // Only faces actually written are returned, so the caller does not go on to cluster one that was
  // recognised.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].id, other.id);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 3);
}

TEST(StoreAssetFaces, AFailedWriteLeavesNothing) {
  StoreWorld w;
  const auto id = *Uuid::parse(w.asset());
  auto a = face_at(0.1, 0.1), b = face_at(0.6, 0.6);
  b.id = a.id;  // the second insert fails on the primary key
  const auto r = store_asset_faces(w.pool, id, {a, b}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FaceError::Kind::database);
  // The first face's insert had gone through before the second failed, so the zero counts and the
  // pending status show that the whole step was rolled back.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM face_embeddings"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 1);
  auto short_face = face_at(0.1, 0.1);
  // One value short of the 512 an embedding must have; the error names both lengths.
  short_face.embedding.resize(511);
  EXPECT_EQ(store_asset_faces(w.pool, id, {short_face}, 1).error().display(),
            "face_vec error: dimension mismatch: expected 512, got 511");
}

TEST(PersistAssignments, OneTransactionThroughTheTombstones) {
  StoreWorld w;
  const auto asset = *Uuid::parse(w.asset());
  // Four boxes that do not overlap, so all are stored. The first two share axis 0 and should found
  // one person together; the other two lie on the axes of the anchors seeded below.
  std::vector<AnalyzedFace> faces = {face_at(0.0, 0.0, 0), face_at(0.3, 0.0, 0), face_at(0.6, 0.0, 5),
                                     face_at(0.0, 0.6, 7)};
  ASSERT_TRUE(store_asset_faces(w.pool, asset, faces, 1));
  const Uuid merged = Uuid::new_v4(), survivor = Uuid::new_v4(), gone = Uuid::new_v4();
  exec_sql(w.pool, "INSERT INTO people (id, created_at, updated_at) VALUES (?1, 0, 0), (?2, 0, 0), (?3, 0, 0)",
           {merged.to_string(), survivor.to_string(), gone.to_string()});
  SharedClusterer clusterer;
  clusterer.with([&](cluster::FaceClusterer& c) {
    // Anchors go in before the faces, so that the third face joins merged and the fourth joins
    // gone. Both people are still live at this point.
    c.seed(unit(5), merged);
    c.seed(unit(7), gone);
    for (const auto& f : faces) ASSERT_TRUE(c.add(f.id, f.embedding));
  });
  // Meanwhile the user merged one person into another and deleted a third.
  exec_sql(w.pool, "UPDATE people SET merged_into = ?2, retired = 1 WHERE id = ?1",
           {merged.to_string(), survivor.to_string()});
  exec_sql(w.pool, "UPDATE people SET deleted = 1, retired = 1 WHERE id = ?1", {gone.to_string()});
  ASSERT_TRUE(persist_cluster_assignments(w.pool, clusterer, 99));
  const auto person_of = [&](const AnalyzedFace& f) {
    return w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2", {f.id.to_string(), survivor.to_string()});
  };
  EXPECT_EQ(person_of(faces[2]), 1);  // joined the merged person: shows under the survivor
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id = ?1", {gone.to_string()}), 0);
  // The fourth face may not go back to the deleted person, but it may not stay without one either:
  // it ends up under a person that is not retired.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces f JOIN people p ON p.id = f.person_id WHERE f.id = ?1 AND p.retired = 0",
                    {faces[3].id.to_string()}),
            1);
  // The two similar faces founded one person at time 99.
  EXPECT_EQ(w.count("SELECT COUNT(DISTINCT person_id) FROM faces WHERE id IN (?1, ?2)",
                    {faces[0].id.to_string(), faces[1].id.to_string()}),
            1);
  // The person founded here takes the time given to persist_cluster_assignments, 99, for both of
  // its timestamps; the people inserted by hand have 0.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people p JOIN faces f ON f.person_id = p.id WHERE f.id = ?1 AND p.created_at = 99 AND p.updated_at = 99",
                    {faces[0].id.to_string()}),
            1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
}

// A face clustered under a named person puts the name into its photo's search
// names, and every clustered face remembers the person it was put to, as a
// device that takes the faces from an artifact has them.
TEST(PersistAssignments, NamesFollowAndTheAssignmentIsRemembered) {
  StoreWorld w;
  const auto first = w.asset("pending", 1), second = w.asset("pending", 2);
  const auto known = face_at(0, 0, 3);
  // The newcomer looks like the face already under Éva, merged_in like the anchor seeded for Olga,
  // and the stranger like nobody, so it founds a person without a name.
  auto newcomer = face_at(0, 0, 3), merged_in = face_at(0.5, 0, 6), stranger = face_at(0.5, 0.5, 9);
  // Ids in a known order: the names of a photo are joined in face id order.
  newcomer.id = *Uuid::parse("11111111-0000-4000-8000-000000000000");
  merged_in.id = *Uuid::parse("22222222-0000-4000-8000-000000000000");
  ASSERT_TRUE(store_asset_faces(w.pool, *Uuid::parse(first), {known}, 1));
  ASSERT_TRUE(store_asset_faces(w.pool, *Uuid::parse(second), {newcomer, merged_in, stranger}, 1));
  const Uuid eva = Uuid::new_v4(), old = Uuid::new_v4();
  exec_sql(w.pool,
           "INSERT INTO people (id, name, merged_into, retired, created_at, updated_at) VALUES "
           "(?1, 'Éva', NULL, 0, 0, 0), (?2, 'Olga', ?1, 1, 0, 0)",
           {eva.to_string(), old.to_string()});
  // Sets person_id directly and leaves assigned_person_id empty, which makes this the one face
  // without a remembered assignment in the count further down.
  exec_sql(w.pool, "UPDATE faces SET person_id = ?1 WHERE id = ?2", {eva.to_string(), known.id.to_string()});
  {
    auto conn = w.pool.acquire();
    // The index rows have to exist before the names are refreshed into them, and before the
    // assignments are stored, or there would be no row for the names to show in.
    for (const auto& id : {first, second}) ASSERT_TRUE(search::fts_writer::write_row(**conn, id, {.filename = "p.jpg"}));
    ASSERT_TRUE(person_log::refresh_person_names(**conn, {first, second}));
  }
  SharedClusterer clusterer;
  clusterer.with([&](cluster::FaceClusterer& c) {
    c.seed(known.embedding, eva);
    // The anchor stands for Olga although she is already merged into Éva. That is what lets the
    // shown person and the remembered one differ for this face.
    c.seed(merged_in.embedding, old);
    for (const auto& f : {newcomer, merged_in, stranger}) ASSERT_TRUE(c.add(f.id, f.embedding));
  });
  ASSERT_TRUE(persist_cluster_assignments(w.pool, clusterer, 7));
  // A photo without an index row gives "(no row)", so it cannot be mistaken for a photo whose
  // names are empty.
  const auto names = [&](const std::string& id) {
    auto conn = w.pool.acquire();
    auto row = search::fts_writer::load_row(**conn, id);
    return row && *row ? (*row)->person_names : std::string("(no row)");
  };
  // One name per face, not per person: the newcomer and the face clustered with Olga both show as
  // Éva. The stranger's person has no name and adds nothing.
  EXPECT_EQ(names(second), "Éva Éva");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL AND assigned_person_id IS NULL"), 1)
      << "only the face stored with a person before the pass has no assignment";
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2 AND assigned_person_id = ?2",
                    {newcomer.id.to_string(), eva.to_string()}),
            1);
  // person_id holds the person after following the merge, assigned_person_id the one the clusterer
  // chose. Without the second, undoing the merge could not tell which faces were Olga's.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2 AND assigned_person_id = ?3",
                    {merged_in.id.to_string(), eva.to_string(), old.to_string()}),
            1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND assigned_person_id = person_id",
                    {stranger.id.to_string()}),
            1);
  // Olga taken out of Éva again: the face clustered with her goes back to her.
  {
    auto conn = w.pool.acquire();
    // An empty merge target undoes the merge. The faces remembered as Olga's move back to her and
    // the photo's names are rebuilt in the same call, which gives "Éva Olga" below.
    ASSERT_TRUE(person_log::apply_person_op(**conn, old, 9, oplog::OpValue::person_merged_into(std::nullopt)));
  }
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2",
                    {merged_in.id.to_string(), old.to_string()}),
            1);
  EXPECT_EQ(names(second), "Éva Olga");
}

TEST(PersistAssignments, AFailedWriteKeepsTheQueue) {
  StoreWorld w;
  const auto asset = *Uuid::parse(w.asset());
  const auto f = face_at(0, 0);
  ASSERT_TRUE(store_asset_faces(w.pool, asset, {f}, 1));
  SharedClusterer clusterer;
  ASSERT_TRUE(clusterer.with([&](cluster::FaceClusterer& c) { return c.add(f.id, f.embedding); }));
  // Founding the person is the write that fails, so the face cannot be given one and the
  // transaction leaves no trace.
  exec_sql(w.pool, "CREATE TRIGGER no_people BEFORE INSERT ON people BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto r = persist_cluster_assignments(w.pool, clusterer, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 0);
  exec_sql(w.pool, "DROP TRIGGER no_people");
  // Nothing is added to the clusterer again, so this succeeds only if the failed call left the
  // queue as it was. The person carries time 6, from this call, not 5.
  ASSERT_TRUE(persist_cluster_assignments(w.pool, clusterer, 6));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE created_at = 6"), 1);
}

TEST(Resets, FullResetKeepsSyncedPeopleAndDecodeFailures) {
  StoreWorld w;
  const auto scanned = *Uuid::parse(w.asset("scanned", 1));
  w.asset("decode_failed", 2);
  w.asset("processing_failed", 3);
  const auto f = face_at(0, 0);
  ASSERT_TRUE(store_asset_faces(w.pool, scanned, {f}, 1));
  const Uuid synced = Uuid::new_v4(), local = Uuid::new_v4();
  exec_sql(w.pool, "INSERT INTO people (id, created_at, updated_at) VALUES (?1, 0, 0), (?2, 0, 0)",
           {synced.to_string(), local.to_string()});
  // An entry in the field clock is what marks a person as synced. The full reset keeps such people
  // and removes the other one.
  exec_sql(w.pool, "INSERT INTO sync_field_clock (entity, field, hlc) VALUES (?1, 'person_name', 'x')",
           {"person:" + synced.to_string()});
  ASSERT_TRUE(reset_all_faces(w.pool));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces") + w.count("SELECT COUNT(*) FROM face_embeddings"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1", {synced.to_string()}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 1);
  // The scanned and the processing_failed assets go back to pending. The photo that could not be
  // decoded keeps its status, so it is not tried again.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'decode_failed'"), 1);
}

TEST(Resets, LookAgainKeepsAnchorsAndScansEveryAssetAgain) {
  StoreWorld w;
  const auto one = *Uuid::parse(w.asset("pending", 1));
  const auto two = *Uuid::parse(w.asset("pending", 2));
  // Four faces in separate corners of one photo, each kept or dropped for its own reason: cover is
  // named by Anna, automatic has nothing to hold it, placed was set by the user, and lone is the
  // only face of Béla.
  const auto cover = face_at(0, 0), automatic = face_at(0.5, 0), placed = face_at(0, 0.5), lone = face_at(0.5, 0.5);
  const auto elsewhere = face_at(0, 0);
  ASSERT_TRUE(store_asset_faces(w.pool, one, {cover, automatic, placed, lone}, 1));
  ASSERT_TRUE(store_asset_faces(w.pool, two, {elsewhere}, 1));
  const Uuid anna = Uuid::new_v4(), bela = Uuid::new_v4(), cili = Uuid::new_v4(), dora = Uuid::new_v4();
  exec_sql(w.pool,
           "INSERT INTO people (id, name, cover_face_id, created_at, updated_at) VALUES (?1, 'Anna', ?5, 0, 0), "
           "(?2, 'Béla', ?6, 0, 0), (?3, NULL, NULL, 0, 0), (?4, 'Dóra', NULL, 0, 0)",
           {anna.to_string(), bela.to_string(), cili.to_string(), dora.to_string(), cover.id.to_string(),
            elsewhere.id.to_string()});
  // The person and the user mark are set by hand because storing a face leaves it without a
  // person.
  const auto set_person = [&](const AnalyzedFace& f, const Uuid& p, int by_user) {
    exec_sql(w.pool, "UPDATE faces SET person_id = ?1, assigned_by_user = ?3 WHERE id = ?2",
             {p.to_string(), f.id.to_string(), std::to_string(by_user)});
  };
  set_person(cover, anna, 0);
  set_person(automatic, anna, 0);
  set_person(placed, cili, 1);
  // Béla's cover names Dóra's face: his own face stands in.
  set_person(elsewhere, dora, 0);
  // Dóra has no cover, so her only face must be kept as her anchor too; the check below covers it
  // along with the other three.
  set_person(lone, bela, 0);
  const auto reset = reset_for_rescan_preserving_people(w.pool);
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1", {automatic.id.to_string()}), 0);
  for (const auto& kept : {cover, placed, lone, elsewhere})
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces f JOIN face_embeddings e ON e.face_id = f.id WHERE f.id = ?1",
                      {kept.id.to_string()}),
              1);
  // Anna's cover is her own face, kept with its id: it stays, as it stays on
  // the devices the new faces generation reaches. Béla's named Dóra's face.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND cover_face_id = ?2",
                    {anna.to_string(), cover.id.to_string()}),
            1);
  // Only Anna's cover is left: Béla's reference is cleared, although the face it named is itself
  // kept as Dóra's anchor.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE cover_face_id IS NOT NULL"), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 4);
  // Both assets are scanned again: the automatic face comes back, the
  // anchors are recognised.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 2);
  // The first box lies 0.01 from the kept cover, an overlap of about 0.9, so it is recognised and
  // not stored. The second lies where the automatic face was; that one is gone, so it is stored as
  // new.
  auto seen = face_at(0.01, 0), back = face_at(0.5, 0);
  const auto again = store_asset_faces(w.pool, one, {seen, back}, 2);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, back.id);
}

// Neither reset leaves the search index naming people on photos whose faces
// went; covers follow the rule of the devices that take the new faces
// generation: one on its person's own face stays, one on another's goes.
TEST(Resets, NoNameIsLeftNamingADeletedFaceAndCoversFollowTheGenerationRule) {
  // One reset together with the names each of the two photos should have left in the search index
  // afterwards.
  struct Case {
    const char* name;
    Result<void, library::LibraryError> (*reset)(library::db::Pool&);
    const char* names_one;
    const char* names_two;
  };
  const Case cases[] = {
      {"look again", reset_for_rescan_preserving_people, "Anna", "Béla"},
      {"full", reset_all_faces, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreWorld w;
    const auto one = w.asset("scanned", 1), two = w.asset("scanned", 2);
    // Anna gets two faces on the first photo so that one can be dropped. Béla's face has the same
    // box as a1 but is on another photo, and boxes are compared within one asset only.
    const auto a1 = face_at(0, 0), a2 = face_at(0.5, 0), b1 = face_at(0, 0);
    ASSERT_TRUE(store_asset_faces(w.pool, *Uuid::parse(one), {a1, a2}, 1));
    ASSERT_TRUE(store_asset_faces(w.pool, *Uuid::parse(two), {b1}, 1));
    const Uuid anna = Uuid::new_v4(), ghost = Uuid::new_v4(), bela = Uuid::new_v4();
    // Gizi is merged into Anna and her cover is a2, which is put under Anna below. Her cover is
    // therefore on another person's face and must be cleared by both resets.
    exec_sql(w.pool,
             "INSERT INTO people (id, name, cover_face_id, merged_into, retired, created_at, updated_at) VALUES "
             "(?1, 'Anna', ?4, NULL, 0, 0, 0), (?2, 'Gizi', ?5, ?1, 1, 0, 0), (?3, 'Béla', NULL, NULL, 0, 0, 0)",
             {anna.to_string(), ghost.to_string(), bela.to_string(), a1.id.to_string(), a2.id.to_string()});
    // Clock entries keep Anna and Gizi through the full reset, so their covers can be checked in
    // both cases. Béla has none and goes with it.
    for (const Uuid& p : {anna, ghost})
      exec_sql(w.pool, "INSERT INTO sync_field_clock (entity, field, hlc) VALUES (?1, 'person_name', 'x')",
               {"person:" + p.to_string()});
    exec_sql(w.pool, "UPDATE faces SET person_id = ?1 WHERE id IN (?2, ?3)",
             {anna.to_string(), a1.id.to_string(), a2.id.to_string()});
    exec_sql(w.pool, "UPDATE faces SET person_id = ?1 WHERE id = ?2", {bela.to_string(), b1.id.to_string()});
    {
      auto conn = w.pool.acquire();
      for (const auto& id : {one, two}) ASSERT_TRUE(search::fts_writer::write_row(**conn, id, {.filename = "p.jpg"}));
      ASSERT_TRUE(person_log::refresh_person_names(**conn, {one, two}));
    }
    const auto names = [&](const std::string& id) {
      auto conn = w.pool.acquire();
      auto row = search::fts_writer::load_row(**conn, id);
      return row && *row ? (*row)->person_names : std::string("(no row)");
    };
    // Both of Anna's faces are in the index before the reset. Look again drops a2 and leaves one
    // "Anna"; the full reset leaves none.
    ASSERT_EQ(names(one), "Anna Anna");

    const auto r = c.reset(w.pool);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names(one), c.names_one);
    EXPECT_EQ(names(two), c.names_two);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND cover_face_id IS NULL", {ghost.to_string()}), 1);
    // Anna's cover id stays in both cases. After the full reset it names a face that is no longer
    // stored, and it is kept all the same.
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1 AND cover_face_id = ?2",
                      {anna.to_string(), a1.id.to_string()}),
              1);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE cover_face_id IS NOT NULL"), 1);
  }
}

}  // namespace
}  // namespace vornelic::faces
