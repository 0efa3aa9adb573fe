/*
 * Moves face artifacts into a catalog and back and checks the rows on the way. The fixture holds a
 * catalog with two photos; apply writes an artifact's faces, embeddings, people and searchable
 * names, read rebuilds the artifact from the rows, and clear removes a photo's faces. The tests
 * look at the tables directly, since some rules show only there: which columns a repeated face may
 * change, which people outlive their faces, and which damaged rows can still be read.
 */
#include "core/derived/face_rows.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/derived/artifact_rows.h"
#include "core/derived/local_rows.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::derived {
namespace {

using testing::rows;

struct Faces {
  // Declared before a and b, whose initializers already insert into it.
  testing::TestCatalog cat;
  Uuid a = testing::insert_asset(*cat.pool, testing::hash_of("a"), "a.jpg");
  Uuid b = testing::insert_asset(*cat.pool, testing::hash_of("b"), "b.jpg");

  // The time is passed in and has a fixed default, so the stamps in the rows can be compared with
  // 777.
  void apply(const Uuid& asset, FacesArtifact artifact, std::int64_t now = 777) {
    auto conn = cat.pool->acquire();
    ASSERT_TRUE(conn);
    // In front of :: the name rows can only be the namespace, although testing::rows, a function,
    // is also in scope and is what a plain call such as rows(...) reaches.
    auto r = rows::apply_artifact_rows(**conn, asset, DerivedArtifact{std::move(artifact)}, now);
    ASSERT_TRUE(r) << r.error().display();
  }
  Result<FacesArtifact, library::LibraryError> read(const Uuid& asset) {
    auto conn = cat.pool->acquire();
    return rows::read_local_faces(**conn, asset, ArtifactOutcome::done);
  }
  void clear(const Uuid& asset) {
    auto conn = cat.pool->acquire();
    auto r = rows::clear_face_rows(**conn, asset);
    ASSERT_TRUE(r) << r.error().display();
  }
  void person(const Uuid& id, const std::string& name) {
    testing::exec_sql(*cat.pool, "INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)",
                      {id.to_string(), name});
  }
  // Tells a photo without a search row from one whose row has empty names, because clearing faces
  // must leave the second.
  std::string names(const Uuid& asset) {
    auto r = rows(*cat.pool, "SELECT person_names FROM assets_fts_map WHERE asset_id = '" + asset.to_string() + "'");
    return r.empty() ? "(no row)" : r[0];
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return testing::query_int(*cat.pool, sql, args);
  }
};

// Each face gets a new random id, so a test that needs the same face twice has to copy it.
ArtifactFace face(std::optional<Uuid> person = {}, bool by_user = false, std::vector<float> embedding = {0.5f}) {
  return ArtifactFace{Uuid::new_v4(), {0.1, 0.2, 0.3, 0.4}, 0.9, person, by_user, std::move(embedding)};
}

TEST(FaceRows, AnArtifactsFacesArriveWithEmbeddingsPeopleAndNames) {
  Faces w;
  const Uuid anna = Uuid::new_v4(), stranger = Uuid::new_v4();
  w.person(anna, "Anna");
  // The two floats are 3f800000 and c0200000; stored with the low byte first they read
  // 0000803f000020c0, as compared below. Neither the flag nor the person columns may be set in
  // this row.
  ArtifactFace lone = face({}, true, {1.0f, -2.5f});  // "by user" means nothing without a person
  lone.quality.reset();
  ArtifactFace placed = face(anna, true, {});
  ArtifactFace found = face(stranger, false, std::vector<float>(512, 0.25f));
  // Three faces in one artifact: one without a person, one placed by the user, and one whose
  // person the catalog does not know yet.
  w.apply(w.a, {ArtifactOutcome::done, {lone, placed, found}});

  EXPECT_EQ(rows(*w.cat.pool, "SELECT person_id, assigned_person_id, assigned_by_user, quality, bbox_w FROM faces "
                              "WHERE id = '" + lone.id.to_string() + "'"),
            std::vector<std::string>{"∅|∅|0|∅|0.3"});
  // An assigned person fills both columns, the one shown and the one assigned.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2 AND assigned_person_id = ?2 "
                    "AND assigned_by_user = 1",
                    {placed.id.to_string(), anna.to_string()}),
            1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE id = ?1 AND person_id = ?2 AND assigned_by_user = 0",
                    {found.id.to_string(), stranger.to_string()}),
            1);
  // Embeddings as stored: little-endian singles, the count as dim, stamped now.
  EXPECT_EQ(rows(*w.cat.pool, "SELECT embedding, dim, created_at FROM face_embeddings WHERE face_id = '" +
                                  lone.id.to_string() + "'"),
            std::vector<std::string>{"0000803f000020c0|2|777"});
  EXPECT_EQ(w.count("SELECT dim FROM face_embeddings WHERE face_id = ?1", {found.id.to_string()}), 512);
  // For a face without an embedding both the blob's length and dim are 0; adding them checks the
  // two in one query.
  EXPECT_EQ(w.count("SELECT length(embedding) + dim FROM face_embeddings WHERE face_id = ?1", {placed.id.to_string()}), 0);
  // The unknown person is created bare; the named one is kept as it was.
  EXPECT_EQ(rows(*w.cat.pool, "SELECT name, created_at, updated_at FROM people WHERE id = '" + stranger.to_string() + "'"),
            std::vector<std::string>{"∅|777|777"});
  // The person created for the unknown id has no name and so adds nothing to the searchable names.
  EXPECT_EQ(w.names(w.a), "Anna");
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'scanned'", {w.a.to_string()}), 1);
  // Assigned directly: no op journalled, no field clock.
  EXPECT_EQ(w.count("SELECT (SELECT COUNT(*) FROM sync_outbox) + (SELECT COUNT(*) FROM sync_field_clock)"), 0);

  // A failed analysis sets its status; the faces it carries are written anyway.
  w.apply(w.b, {ArtifactOutcome::processing_failed, {face()}});
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1", {w.b.to_string()}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND face_scan_status = 'processing_failed'",
                    {w.b.to_string()}),
            1);
}

TEST(FaceRows, AStoredFaceKeepsItsRowAndAnotherPhotosFaceIsLeftAlone) {
  Faces w;
  const Uuid anna = Uuid::new_v4(), bela = Uuid::new_v4();
  w.person(anna, "Anna");
  w.person(bela, "Béla");
  ArtifactFace mine = face({}, false, {1.0f});
  ArtifactFace theirs = face(bela, false, {1.0f});
  w.apply(w.a, {ArtifactOutcome::done, {mine}});
  w.apply(w.b, {ArtifactOutcome::done, {theirs}});

  // The same face id again on a, and b's face named as if it were a's.
  ArtifactFace again = mine;
  // Box and embedding differ from the stored row and must be ignored, while the person and the
  // user's flag below must be taken over.
  again.bbox = {0.5, 0.5, 0.1, 0.1};
  again.embedding = {2.0f};
  again.person_id = anna;
  again.assigned_by_user = true;
  // Carries the id of a face that belongs to photo b. Taking it at its word would move the face to
  // a and give it to Anna.
  ArtifactFace stolen = theirs;
  stolen.person_id = anna;
  // The first applies left both photos scanned; they are put back to pending before the second
  // artifact arrives.
  testing::exec_sql(*w.cat.pool, "UPDATE assets SET face_scan_status = 'pending'");
  testing::LogCapture log;
  w.apply(w.a, {ArtifactOutcome::done, {again, stolen}});

  // The box stays at 0.1 and the embedding at 1.0f (0000803f), and only the assignment is new.
  EXPECT_EQ(rows(*w.cat.pool, "SELECT f.bbox_x, e.embedding, f.person_id, f.assigned_by_user FROM faces f "
                              "JOIN face_embeddings e ON e.face_id = f.id WHERE f.id = '" + mine.id.to_string() + "'"),
            std::vector<std::string>{"0.1|0000803f|" + anna.to_string() + "|1"});
  EXPECT_EQ(rows(*w.cat.pool, "SELECT asset_id, person_id FROM faces WHERE id = '" + theirs.id.to_string() + "'"),
            std::vector<std::string>{w.b.to_string() + "|" + bela.to_string()});
  EXPECT_EQ(w.names(w.b), "Béla");
  // The refused face is logged once, and the apply still succeeds for the photo's own face.
  EXPECT_EQ(log.count("a face of another photo"), 1);
}

TEST(FaceRows, LocalFacesReadBackInIdOrderAsTheArtifactCarriesThem) {
  Faces w;
  const Uuid anna = Uuid::new_v4(), bela = Uuid::new_v4();
  std::vector<ArtifactFace> faces{face(anna, true, {0.25f, -1.0f}), face(), face(bela, false, {})};
  w.apply(w.a, {ArtifactOutcome::done, faces});
  // The ids are random, so the expected list is sorted the way the reader returns it. After this,
  // a position in faces is also the position in what read gives back.
  std::sort(faces.begin(), faces.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  auto back = w.read(w.a);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->faces, faces);

  // What the catalog may hold beyond what an artifact writes: a missing box,
  // a blob with a stray byte, no embedding row, a face shown under the end of
  // a merge while assigned to the merged person.
  const auto at = [&](const ArtifactFace& f) {
    return static_cast<std::size_t>(std::find(faces.begin(), faces.end(), f) - faces.begin());
  };
  // The searches are dereferenced directly, which holds because the list has exactly one face of
  // Anna and one without a person.
  const std::size_t assigned = at(*std::find_if(faces.begin(), faces.end(), [&](const auto& f) { return f.person_id == anna; }));
  const std::size_t bare = at(*std::find_if(faces.begin(), faces.end(), [](const auto& f) { return !f.person_id; }));
  const Uuid merged_into = Uuid::new_v4();
  // Only the shown person is changed; assigned_person_id still holds Anna, and the reader must
  // return her and not the merged person.
  testing::exec_sql(*w.cat.pool, "UPDATE faces SET bbox_y = NULL, person_id = ?2 WHERE id = ?1",
                    {faces[assigned].id.to_string(), merged_into.to_string()});
  // Five bytes: four make 1.0f and the fifth is dropped. The dim column still says 2 from the
  // first write, so the length of the blob decides how many values are read.
  testing::exec_sql(*w.cat.pool, "UPDATE face_embeddings SET embedding = X'0000803f00' WHERE face_id = ?1",
                    {faces[assigned].id.to_string()});
  testing::exec_sql(*w.cat.pool, "DELETE FROM face_embeddings WHERE face_id = ?1", {faces[bare].id.to_string()});
  back = w.read(w.a);
  ASSERT_TRUE(back);
  // A missing coordinate reads as 0 and does not fail the face.
  EXPECT_EQ(back->faces[assigned].bbox[1], 0.0);
  EXPECT_EQ(back->faces[assigned].embedding, std::vector<float>{1.0f});
  EXPECT_EQ(back->faces[assigned].person_id, anna);
  EXPECT_TRUE(back->faces[bare].embedding.empty());

  // A row that cannot be carried fails as a fault of that row (the export
  // skips the photo and goes on).
  for (const char* spoil : {"UPDATE faces SET quality = 9e999", "UPDATE faces SET id = 'x'"}) {
    // A new catalog for each statement, so the damage of one does not reach the other.
    Faces v;
    v.apply(v.a, {ArtifactOutcome::done, {face()}});
    // Removed first so that no embedding still refers to the old face id when the second statement
    // renames the face.
    testing::exec_sql(*v.cat.pool, "DELETE FROM face_embeddings");
    // SQLite reads 9e999 as infinity, since it is beyond the range of a double, and 'x' is no
    // UUID; neither can go into an artifact.
    testing::exec_sql(*v.cat.pool, spoil);
    auto bad = v.read(v.a);
    ASSERT_FALSE(bad) << spoil;
    EXPECT_TRUE(rows::is_row_fault(bad.error())) << bad.error().display();
  }
}

TEST(FaceRows, ClearingAPhotosFacesDropsOrphanedPeopleAndItsNames) {
  Faces w;
  const Uuid orphan = Uuid::new_v4(), synced = Uuid::new_v4(), elsewhere = Uuid::new_v4();
  w.person(orphan, "Ola");
  w.person(synced, "Sára");
  w.person(elsewhere, "Edit");
  // A name clock marks this person as known to the sync, which must keep the row alive without
  // faces.
  testing::exec_sql(*w.cat.pool, "INSERT INTO sync_field_clock (entity, field, hlc) VALUES (?1, 'person_name', 'x')",
                    {"person:" + synced.to_string()});
  // Three people on photo a, each in a different position: one appears nowhere else, one has the
  // name clock, one also has a face on photo b.
  w.apply(w.a, {ArtifactOutcome::done, {face(orphan), face(synced), face(elsewhere)}});
  w.apply(w.b, {ArtifactOutcome::done, {face(elsewhere)}});
  ASSERT_NE(w.names(w.a), "");

  w.clear(w.a);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces WHERE asset_id = ?1", {w.a.to_string()}), 0);
  // The one embedding left belongs to the face on photo b; those of the cleared faces go with
  // them.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM face_embeddings"), 1);
  // Ola had no other face and no clock and is removed. Edit stays for her face on b, Sára for her
  // clock.
  EXPECT_EQ(rows(*w.cat.pool, "SELECT name FROM people ORDER BY name"), (std::vector<std::string>{"Edit", "Sára"}));
  // The search row itself stays, with its names emptied.
  EXPECT_EQ(w.names(w.a), "");
  EXPECT_EQ(w.names(w.b), "Edit");
}

}  // namespace
}  // namespace vornelic::derived
