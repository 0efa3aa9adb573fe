#include "core/derived/faces_generation.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/derived/artifact_files.h"
#include "core/derived/face_rows.h"
#include "tests/derived/faces_world.h"

namespace vornelic::derived {
namespace {

using testing::a_face;
using testing::FacesWorld;

bool sync(FacesWorld& w) {
  auto r = generation::sync_faces_generation(w.lib);
  EXPECT_TRUE(r) << r.error().display();
  return r && *r;
}

TEST(FacesGeneration, TheCatalogResetsOnlyWhenTheSettingNamesAnotherGeneration) {
  struct Case {
    const char* name;
    std::optional<json::Value> setting;
    std::optional<std::optional<std::string>> recorded;  // none: no row; a row holding NULL or a text
    bool resets;
  };
  const Case cases[] = {
      {"no setting", std::nullopt, std::optional<std::string>("0a1b"), false},
      {"a setting that is no generation", json::Value(12), std::nullopt, false},
      {"in line", json::Value("0a1b"), std::optional<std::string>("0a1b"), false},
      {"case differs", json::Value("0A1B"), std::optional<std::string>("0a1b"), true},
      {"another generation", json::Value("beef"), std::optional<std::string>("0a1b"), true},
      {"nothing recorded", json::Value("beef"), std::nullopt, true},
      {"a NULL recorded", json::Value("beef"), std::optional<std::string>(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FacesWorld w(1, "scanned");
    w.put_faces(0, {a_face()});
    if (c.setting) w.set_generation(*c.setting);
    if (c.recorded) w.exec("INSERT INTO derived_state (id, faces_generation) VALUES (1, ?1)", {*c.recorded});
    EXPECT_EQ(sync(w), c.resets);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), c.resets ? 0 : 1);
    if (c.resets) {
      EXPECT_EQ(w.text("SELECT faces_generation FROM derived_state"), c.setting->get<std::string>());
      EXPECT_FALSE(sync(w));  // in line now
    }
  }
}

TEST(FacesGeneration, AResetKeepsPeopleWithHistoryOtherKindsAndNoStaleNameOrCover) {
  FacesWorld w(3);
  w.exec("UPDATE assets SET face_scan_status = 'scanned' WHERE id = ?1", {w.assets[0].id});
  w.exec("UPDATE assets SET face_scan_status = 'decode_failed' WHERE id = ?1", {w.assets[1].id});
  const Uuid clustered = Uuid::new_v4(), named = Uuid::new_v4(), ahead = Uuid::new_v4(), other = Uuid::new_v4();
  const Uuid not_here_yet = Uuid::new_v4();
  w.exec("INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, 'Nóra', 1, 1)", {named.to_string()});
  w.exec("INSERT INTO people (id, name, cover_face_id, created_at, updated_at) VALUES (?1, 'Ági', ?2, 1, 1)",
         {ahead.to_string(), not_here_yet.to_string()});
  w.exec("INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, 'Ottó', 1, 1)", {other.to_string()});
  for (const Uuid& p : {named, ahead, other})
    w.exec("INSERT INTO sync_field_clock (entity, field, hlc) VALUES (?1, 'person_name', 'x')", {"person:" + p.to_string()});
  const ArtifactFace nora = a_face(named, true);
  w.put_faces(0, {nora, a_face(clustered)});
  w.exec("UPDATE people SET cover_face_id = ?2 WHERE id IN (?1, ?3)",
         {named.to_string(), nora.id.to_string(), other.to_string()});
  ASSERT_EQ(w.names(0), "Nóra");
  for (const char* kind : {"faces", "ocr", "tags"})
    w.exec("INSERT INTO derived_exports (kind, asset_hash) VALUES (?1, X'01')", {kind});

  w.set_generation(json::Value("0a1b2c3d4e5f"));
  ASSERT_TRUE(sync(w));
  EXPECT_EQ(w.count("SELECT (SELECT COUNT(*) FROM faces) + (SELECT COUNT(*) FROM face_embeddings)"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people WHERE id = ?1", {clustered.to_string()}), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM people"), 3);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending'"), 3);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM derived_exports WHERE kind = 'faces'"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM derived_exports"), 2);
  // The index no longer finds the photo by Nóra. Her cover is her own face,
  // which a rescan that keeps people keeps with its id: it stays for it to
  // come back; Ottó's cover, Nóra's face, goes. A cover naming a face still to
  // come stays for it.
  EXPECT_EQ(w.names(0), "");
  EXPECT_EQ(w.text("SELECT cover_face_id FROM people WHERE id = ?1", {named.to_string()}), nora.id.to_string());
  EXPECT_EQ(w.text("SELECT cover_face_id FROM people WHERE id = ?1", {other.to_string()}), "(null)");
  EXPECT_EQ(w.text("SELECT cover_face_id FROM people WHERE id = ?1", {ahead.to_string()}), not_here_yet.to_string());
}

TEST(FacesGeneration, StartingOneKeepsThisDevicesFacesAndMovesTheFolder) {
  FacesWorld w(1, "scanned");
  w.put_faces(0, {a_face()});
  w.exec("INSERT INTO derived_exports (kind, asset_hash) VALUES ('faces', X'01'), ('tags', X'01')");
  auto started = generation::start_faces_generation(w.lib);
  ASSERT_TRUE(started) << started.error().display();

  const auto setting = faces_generation_setting(w.lib);
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->size(), 12u);
  EXPECT_EQ(setting->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w.text("SELECT faces_generation FROM derived_state WHERE id = 1"), *setting);
  EXPECT_EQ(artifact_dir(w.lib, DerivedKind::faces).relative, ".vornelic/derived/faces/v1." + *setting);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM derived_exports"), 1);
  // The change is journalled for the other devices.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%faces_generation%'"), 1);
  EXPECT_FALSE(sync(w));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 1);
  EXPECT_NE(generation::new_generation(), *setting);
}

// The setting and the catalog's record of it go together: a start that cannot
// record the generation leaves no setting behind (this device would otherwise
// drop the faces its rescan kept at its next sync), and a reset records the
// setting the catalog holds, with the settings in memory following it.
TEST(FacesGeneration, TheSettingAndTheRecordedGenerationNeverPartWays) {
  {
    FacesWorld w(1, "scanned");
    w.put_faces(0, {a_face()});
    w.exec("CREATE TRIGGER refuse BEFORE INSERT ON derived_state BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(generation::start_faces_generation(w.lib));
    EXPECT_FALSE(faces_generation_setting(w.lib));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM library_settings WHERE key = 'faces_generation'"), 0);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    w.exec("DROP TRIGGER refuse");
    EXPECT_FALSE(sync(w));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 1);
  }
  {
    // Another setting committed (a pull) while the one in memory is older.
    FacesWorld w(1, "scanned");
    w.put_faces(0, {a_face()});
    w.set_generation(json::Value("0a1b"));
    w.exec("UPDATE library_settings SET value_json = '\"beef\"' WHERE key = 'faces_generation'");
    EXPECT_TRUE(sync(w));
    EXPECT_EQ(w.text("SELECT faces_generation FROM derived_state"), "beef");
    EXPECT_EQ(faces_generation_setting(w.lib), "beef");
    w.put_faces(0, {a_face()});  // taken in from the new generation's folder
    EXPECT_FALSE(sync(w));
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 1);
  }
}

// Two resets asked for at once: the first resets and faces come in before the
// second gets the write lock. The second must see that the catalog is in line
// now, not act on what it read before.
TEST(FacesGeneration, ASecondResetWaitingForTheFirstDeletesNothingTakenInSince) {
  FacesWorld w(1);
  w.set_generation(json::Value("beef"));
  auto holder = w.lib.pool->acquire();
  ASSERT_TRUE(holder);
  auto first = library::db::Transaction::immediate(**holder);
  ASSERT_TRUE(first);

  std::optional<Result<bool, library::LibraryError>> second;
  std::thread t([&] { second = generation::sync_faces_generation(w.lib); });
  // Give the second call time to reach the write lock (it waits up to the busy
  // timeout); the outcome asserted does not depend on how long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(generation::store_generation(**holder, "beef"));
  auto face = a_face();
  {
    auto r = rows::write_face_rows(**holder, w.id(0), {face}, 1);
    ASSERT_TRUE(r) << r.error().display();
  }
  ASSERT_TRUE(first->commit());
  t.join();
  ASSERT_TRUE(second && *second) << second->error().display();
  EXPECT_FALSE(**second);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM faces"), 1);
}

}  // namespace
}  // namespace vornelic::derived
