/*
 * Tests how a local catalog, an SQLite database, is created, upgraded, refused and discarded. Most
 * tests call open_catalog_file, where a version argument stops the schema at that migration; they
 * insert rows or do damage there, run the remaining migrations and query the outcome. The golden
 * file is the common measure: a fresh catalog and the upgraded old ones must produce the same
 * schema dump. Some tests call migrate::migrate directly, while those that check error texts go
 * through initialize::migrate_catalog, which reports a LibraryError. Adding a migration means
 * raising the numbers 24 and 25 used here and renewing the golden file.
 */
#include "core/library/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/initialize.h"
#include "core/library/migrations.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library {
namespace {

using testing::TempDir;
using testing::exec_sql;
using testing::open_catalog_file;
using testing::query_int;
using testing::schema_dump;

// Not __FILE__: a compiler cache with a base folder makes it relative to the build folder.
const std::filesystem::path kGolden = std::filesystem::path(VORNELIC_SOURCE_DIR) / "tests/library/catalog_schema.golden";

// Goes through the real creation path, so it also fixes where the catalog lives: libraries, then
// the library's id, then catalog.db under the device's local folder.
TEST(Migrate, FreshCatalogRecordsAllVersions) {
  TempDir dir;
  auto ctx = testing::make_device_context(dir / "local");
  const Uuid id = Uuid::new_v4();
  auto pool = initialize::initialize_catalog(ctx, id);
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / "local" / "libraries" / id.to_string() / "catalog.db"));
  auto& p = **pool;
  // Together the three queries rule out gaps: 24 rows with distinct versions, a lowest of 1 and a
  // highest of 24 leave no number out.
  EXPECT_EQ(query_int(p, "SELECT COUNT(*) FROM _catalog_migrations"), 24);
  EXPECT_EQ(query_int(p, "SELECT MIN(version) FROM _catalog_migrations"), 1);
  EXPECT_EQ(query_int(p, "SELECT MAX(version) FROM _catalog_migrations"), 24);
  // SHA-384 gives 384 / 8 = 48 bytes, stored as a raw blob and not as hex text.
  EXPECT_EQ(query_int(p, "SELECT COUNT(*) FROM _catalog_migrations WHERE success = TRUE AND execution_time >= 0 "
                         "AND length(checksum) = 48"), 24);
  // The recorded checksum is the SHA-384 of the text (spot-check against openssl).
  const auto& m3 = migrate::embedded_migrations()[2];
  // The list counts from 0 and the versions from 1, so index 2 is version 3, the row read back
  // below.
  testing::write_text(dir / "m3.sql", m3.sql);
  // Needs the openssl program on the machine. With -r the output starts with the digest, followed
  // by the file name, so the first 96 characters are the 48 bytes in hex.
  std::string hex = testing::run_capture({"openssl", "dgst", "-sha384", "-r", (dir / "m3.sql").string()});
  auto conn = *p.acquire();
  // SQLite's hex() gives upper case and openssl prints lower case, hence lower().
  auto st = *conn->prepare("SELECT lower(hex(checksum)) FROM _catalog_migrations WHERE version = 3");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), hex.substr(0, 96));

  // A second run applies nothing and changes no row.
  const std::string before = testing::schema_dump(p);
  // Joins version, install time and run time of all rows into one string, so a row that was
  // applied again or rewritten shows up as a difference.
  auto rows = [&] {
    auto c = *p.acquire();
    auto s = *c->prepare("SELECT group_concat(version || ':' || installed_on || ':' || execution_time) FROM _catalog_migrations");
    (void)*s.step();
    return s.column_text(0);
  };
  const std::string rows_before = rows();
  ASSERT_TRUE(migrate::migrate(p));
  EXPECT_EQ(rows(), rows_before);
  EXPECT_EQ(testing::schema_dump(p), before);
}

TEST(Migrate, SchemaEqualsGoldenFile) {
  TempDir dir;
  auto pool = open_catalog_file(dir / "c.db");
  const std::string dump = schema_dump(*pool);
  // With the variable set, the file is rewritten just before it is compared, so the test then
  // passes whatever the schema is. The changed golden file has to be read through by hand.
  if (std::getenv("VORNELIC_UPDATE_GOLDEN") != nullptr) testing::write_text(kGolden, dump);
  EXPECT_EQ(dump, testing::read_text(kGolden)) << "schema differs from " << kGolden
                                                << " (VORNELIC_UPDATE_GOLDEN=1 rewrites it)";
}

// Rows written by an old program survive every later migration, and the upgraded
// schema is exactly a fresh catalog's.
TEST(Migrate, OldCatalogsUpgradeToTheSameSchemaKeepingRows) {
  // The starting points include both sides of migration 15, which changes how album members are
  // stored, and versions late enough to have sync_added_paths. A new starting version must fit the
  // two conditions below.
  for (std::int64_t from : {1, 3, 4, 5, 9, 11, 14, 15, 19, 20, 21}) {
    SCOPED_TRACE("from version " + std::to_string(from));
    TempDir dir;
    auto pool = open_catalog_file(dir / "c.db", from);
    // Names only columns that exist at all the listed versions. Asset a2 has no width or height,
    // so rows with NULL values are carried through as well.
    exec_sql(*pool,
             "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, imported_at, size_bytes)"
             " VALUES ('a1', 'photo', '2024/a.jpg', x'01', 'a.jpg', 40, 30, 1000, 123),"
             "        ('a2', 'video', '2024/b.mp4', x'02', 'b.mp4', NULL, NULL, 2000, 456);"
             "INSERT INTO exif (asset_id, json) VALUES ('a1', '{}');"
             "INSERT INTO people (id, name) VALUES ('p1', 'Ann');"
             "INSERT INTO albums (id, name, kind, sort_order, created_at) VALUES ('al1', 'Trip', 'manual', 1, 5);"
             "INSERT INTO faces (id, asset_id, person_id) VALUES ('f1', 'a1', 'p1');");
    // Both branches must end as the same row. Before version 15 a member is an asset id with a
    // number; afterwards it is the asset's hash with a text position. Asset a1 has hash x'01', and
    // position 3 becomes 'e00003', padded to five digits so that sorting as text keeps the numeric
    // order.
    if (from < 15) exec_sql(*pool, "INSERT INTO album_assets (album_id, asset_id, position) VALUES ('al1', 'a1', 3)");
    else exec_sql(*pool, "INSERT INTO album_members (album_id, asset_hash, present, position) VALUES ('al1', x'01', 1, 'e00003')");
    if (from >= 18) exec_sql(*pool, "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('2024/c.jpg', 7)");

    ASSERT_TRUE(migrate::migrate(*pool));
    // Compares the whole schema, so a table that a migration rebuilt must end up with the same
    // definition as in a fresh catalog.
    EXPECT_EQ(schema_dump(*pool), testing::read_text(kGolden));
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(query_int(*pool, "SELECT size_bytes FROM assets WHERE id = 'a2'"), 456);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM exif"), 1);
    // The insert did not set deleted. It must read 0 on old rows, just as assigned_by_user and the
    // two scan states below must have their starting values.
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM people WHERE name = 'Ann' AND deleted = 0"), 1);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM faces WHERE person_id = 'p1' AND assigned_by_user = 0"), 1);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM album_members WHERE album_id = 'al1' AND asset_hash = x'01' "
                               "AND present = 1 AND position = 'e00003'"), 1);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM assets WHERE face_scan_status = 'pending' AND tag_status = 'pending'"), 2);
    if (from >= 18) {
      // The row was written with just a path and a time; passes and device must read as 0 and NULL
      // after the upgrade.
      EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM sync_added_paths WHERE queued_ms = 7 AND passes = 0 AND device IS NULL"), 1);
    }
  }
}

// Migration 5 rebuilds `faces`; the DROP TABLE must not cascade into the embeddings.
TEST(Migrate, FaceRebuildKeepsEmbeddings) {
  TempDir dir;
  auto pool = open_catalog_file(dir / "c.db", 4);
  // 2048 bytes for 512 dimensions is four bytes per value. Face f1 has a person and f2 has none,
  // so both forms pass through the rebuild.
  exec_sql(*pool,
           "INSERT INTO faces (id, asset_id, bbox_x, quality, person_id, confirmed) VALUES"
           " ('f1', 'a1', 0.25, 0.9, 'p1', 1), ('f2', 'a1', 0.5, 0.8, NULL, 0);"
           "INSERT INTO face_embeddings (face_id, embedding, dim, created_at) VALUES"
           " ('f1', zeroblob(2048), 512, 7), ('f2', randomblob(2048), 512, 8);");
  ASSERT_TRUE(migrate::migrate(*pool));
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM face_embeddings"), 2);
  // The count above shows that no embedding was lost; the join shows that each still finds its
  // face under the old id.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM faces f JOIN face_embeddings e ON e.face_id = f.id"), 2);
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM faces WHERE id = 'f1' AND bbox_x = 0.25 AND person_id = 'p1'"), 1);
  // The column confirmed existed at version 4, so its absence proves that the table was rebuilt.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM pragma_table_info('faces') WHERE name = 'confirmed'"), 0);
  // The reference still points at the rebuilt table, and enforcement is back on.
  exec_sql(*pool, "DELETE FROM faces WHERE id = 'f2'");
  // Deleting f2 must take its embedding along, from 2 rows to 1. That works only if the cascade
  // refers to the new table.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM face_embeddings"), 1);
  EXPECT_EQ(query_int(*pool, "PRAGMA foreign_keys"), 1);
}

// The rebuild runs without enforcement, so it checks the references itself: an
// embedding without its face is refused, and the catalog stays at version 4.
TEST(Migrate, FaceRebuildRefusesDanglingEmbeddings) {
  TempDir dir;
  auto pool = open_catalog_file(dir / "c.db", 4);
  exec_sql(*pool,
           "PRAGMA foreign_keys = OFF;"
           "INSERT INTO face_embeddings (face_id, embedding, dim) VALUES ('nobody', x'00', 512);"
           "PRAGMA foreign_keys = ON;");
  auto r = initialize::migrate_catalog(*pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "migration error: while executing migration 5: FOREIGN KEY constraint failed in table face_embeddings");
  EXPECT_EQ(query_int(*pool, "SELECT MAX(version) FROM _catalog_migrations"), 4);
  // The old column is still there, so the rebuild was rolled back as a whole and not just left
  // unrecorded.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM pragma_table_info('faces') WHERE name = 'confirmed'"), 1);
  // Enforcement must come back on after a failure too, or later writes on this connection could
  // leave more dangling rows.
  EXPECT_EQ(query_int(*pool, "PRAGMA foreign_keys"), 1);
}

TEST(Migrate, DataMigrations) {
  TempDir dir;
  // Version 10 is the last one before the migrations that change data here: 11, 12, 13 and 15 all
  // run on the rows below.
  auto pool = open_catalog_file(dir / "c.db", 10);
  // Migration 11: tall photos lose the panorama label and are classified again.
  exec_sql(*pool,
           "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, imported_at,"
           " media_type_scan_status) VALUES"
           " ('tall', 'photo', 't.jpg', x'01', 't.jpg', 100, 400, 1, 'scanned'),"
           " ('wide', 'photo', 'w.jpg', x'02', 'w.jpg', 400, 100, 1, 'scanned'),"
           " ('tallvid', 'video', 'v.mp4', x'03', 'v.mp4', 100, 400, 1, 'scanned');"
           "INSERT INTO asset_media_types VALUES ('tall', 'panorama'), ('tall', 'selfie'), ('wide', 'panorama'),"
           " ('tallvid', 'panorama');"
           // Migration 15: members become hash-keyed; members of gone assets vanish.
           "INSERT INTO albums (id, name, kind, cover_asset_id) VALUES ('al', 'A', 'manual', 'wide'),"
           " ('al2', 'B', 'manual', 'gone');"
           "INSERT INTO album_assets (album_id, asset_id, position) VALUES ('al', 'tall', 7), ('al', 'gone', 1),"
           " ('al', 'wide', 12345);"
           // Migrations 12/13 rebuild the full-text index from its shadow at the same row ids.
           "INSERT INTO assets_fts_map (asset_id, fts_rowid, filename) VALUES ('tall', 42, 'sunset.jpg');"
           "INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names) VALUES (42, 'sunset.jpg', '', '', '');");
  ASSERT_TRUE(migrate::migrate(*pool));
  // Three rows start with the label: tall, wide and tallvid. Only the tall photo loses it, which
  // leaves 2; the tall video keeps its own because the rule covers photos alone.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM asset_media_types WHERE media_type = 'panorama'"), 2);
  // The selfie label of the same photo is untouched, so its labels go from two to one.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM asset_media_types WHERE asset_id = 'tall'"), 1);
  // One row in all goes back to pending, and the next check shows that it is the tall photo.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM assets WHERE media_type_scan_status = 'pending'"), 1);
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM assets WHERE id = 'tall' AND media_type_scan_status = 'pending'"), 1);

  // Of three members, the one whose asset is gone has no hash to be keyed by and is dropped, which
  // leaves 2.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM album_members"), 2);
  // Position 7 is padded to 'e00007', while 12345 already fills the five digits and becomes
  // 'e12345'.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM album_members WHERE asset_hash = x'01' AND position = 'e00007' AND present = 1"), 1);
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM album_members WHERE asset_hash = x'02' AND position = 'e12345'"), 1);
  // The cover is turned from an asset id into that asset's hash. Album al2 points at a missing
  // asset, so it loses its cover but stays.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM albums WHERE id = 'al' AND cover_asset_hash = x'02'"), 1);
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM albums WHERE id = 'al2' AND cover_asset_hash IS NULL"), 1);

  // The word sunset is in the shadow row but not in the asset's own file name, t.jpg, so a hit
  // proves that the index was refilled from the shadow. The row id must stay 42 because
  // assets_fts_map refers to it.
  EXPECT_EQ(query_int(*pool, "SELECT rowid FROM assets_fts WHERE assets_fts MATCH 'sunset'"), 42);
}

// The history must be checked before any migration runs. With version 24 removed there is work
// waiting in every case, yet the run must stop at the tampered row and leave the file as it was.
TEST(Migrate, RefusesDirtyUnknownAndModifiedCatalogs) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  const Case cases[] = {
      {"newer program", "INSERT INTO _catalog_migrations VALUES (25, 'future', CURRENT_TIMESTAMP, TRUE, x'00', 1)",
       "migration 25 was previously applied but is missing in the resolved migrations"},
      {"dirty", "UPDATE _catalog_migrations SET success = FALSE WHERE version = 5",
       "migration 5 is partially applied; fix and remove row from `_catalog_migrations` table"},
      {"modified", "UPDATE _catalog_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "c.db";
    {
      auto pool = open_catalog_file(file);
      exec_sql(*pool, c.tamper);
      exec_sql(*pool, "DELETE FROM _catalog_migrations WHERE version = 24");  // so a run would have work to do
    }
    // The block above has let go of its pool, so what it wrote is in the main file by now and
    // these bytes are the full state before the run.
    const std::string bytes = testing::read_text(file);
    // Opens the file without migrating it, which leaves migrate_catalog as the first step to look
    // at the tampered history.
    auto pool = *db::Pool::open(initialize::catalog_pool_options(file));
    auto r = initialize::migrate_catalog(*pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LibraryError::Kind::Migration);
    EXPECT_EQ(r.error().display(), std::string("migration error: ") + c.error);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM _catalog_migrations WHERE version = 24"), 0);
    // The pool must be closed before the comparison, so that a write still held in a side file
    // would reach the main one and be noticed.
    pool.reset();
    EXPECT_EQ(testing::read_text(file), bytes);
  }
}

// A migration whose second statement fails leaves no trace of its first one; the
// catalog stays at the previous version and the next run reports the same failure.
TEST(Migrate, FailedMigrationLeavesPreviousVersion) {
  TempDir dir;
  const auto file = dir / "c.db";
  auto pool = open_catalog_file(file, 16);
  exec_sql(*pool, "CREATE TABLE derived_state (x INTEGER)");  // migration 17 creates it after derived_exports
  const char* expected = "migration error: while executing migration 17: table derived_state already exists";
  // The second attempt shows that the first left nothing behind. If derived_exports had stayed,
  // the rerun would stop at that table with a different message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = initialize::migrate_catalog(*pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), expected);
    EXPECT_EQ(query_int(*pool, "SELECT MAX(version) FROM _catalog_migrations"), 16);
    EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'derived_exports'"), 0);
  }
}

TEST(Migrate, BadFilesAreRefusedUntouched) {
  TempDir dir;
  std::string valid;
  {
    auto pool = open_catalog_file(dir / "valid.db");
    // Moves everything from the write-ahead log into the main file, so that valid.db on its own is
    // a complete catalog when its bytes are read.
    exec_sql(*pool, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  valid = testing::read_text(dir / "valid.db");
  // Half of more than 8192 bytes is over 4096, so the truncated case keeps the header at the start
  // of the file. SQLite then recognises the format and reports a malformed image, not a foreign
  // file.
  ASSERT_GT(valid.size(), 8192u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"not sqlite", std::string(8192, 'x'), "database error: file is not a database"},
      {"text file", "hello, this is not a catalog\n", "database error: file is not a database"},
      {"truncated", valid.substr(0, valid.size() / 2), "database error: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    auto ctx = testing::make_device_context(local.path());
    const Uuid id = Uuid::new_v4();
    // The bytes must be planted at the path open_catalog will look at, or it would find no file
    // there and the case would test nothing.
    const auto file = initialize::catalog_path(ctx, id);
    testing::write_text(file, c.bytes);
    auto pool = initialize::open_catalog(ctx, id);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), LibraryError::Kind::Database);
    EXPECT_EQ(pool.error().display(), c.error);
    EXPECT_EQ(testing::read_text(file), c.bytes);
    // A refused file must not gain a write-ahead log beside it either, which would be a trace of
    // the attempt.
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  }
}

TEST(Initialize, DiscardRemovesTheLocalFolder) {
  TempDir dir;
  auto ctx = testing::make_device_context(dir.path());
  const Uuid id = Uuid::new_v4();
  auto pool = *initialize::initialize_catalog(ctx, id);
  // An extra file next to catalog.db shows that the whole folder goes, not just the database.
  testing::write_text(dir / "libraries" / id.to_string() / "device_settings.json", "{}");
  // The test still holds its own reference to the pool, so discarding must close the pool itself;
  // dropping a reference would not be enough.
  initialize::discard_catalog(ctx, id, pool);
  EXPECT_TRUE(pool->is_closed());
  EXPECT_FALSE(std::filesystem::exists(dir / "libraries" / id.to_string()));
}

TEST(Initialize, FolderThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  auto ctx = testing::make_device_context(dir / "local");
  // A plain file named libraries makes it impossible to create a folder below it. The error must
  // name the library's folder that was wanted, not the file in its way.
  testing::write_text(dir / "local" / "libraries", "a file where the folder should be");
  const Uuid id = Uuid::new_v4();
  auto pool = initialize::open_catalog(ctx, id);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), LibraryError::Kind::Io);
  EXPECT_EQ(pool.error().path(), dir / "local" / "libraries" / id.to_string());
}

// Constraints of the schema itself.
TEST(CatalogSchema, ConstraintsAndCascades) {
  TempDir dir;
  auto pool = open_catalog_file(dir / "c.db");
  // The schema comes with one clock row already in place, starting at zero, and the refused insert
  // of id 2 below shows that a second cannot be added.
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM sync_clock WHERE id = 1 AND wall_ms = 0 AND counter = 0"), 1);
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM sync_clock"), 1);
  // Gives asset a one row in each table under test, so that the counts after the delete show which
  // tables follow the asset.
  exec_sql(*pool,
           "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at)"
           " VALUES ('a', 'photo', 'a.jpg', x'aa', 'a.jpg', 1);"
           "INSERT INTO thumbs VALUES ('a', 512, 'p', 1, 1, 1);"
           "INSERT INTO asset_media_types VALUES ('a', 'selfie');"
           "INSERT INTO asset_ocr VALUES ('a', 1, 1, 1);"
           "INSERT INTO asset_texts VALUES ('a', 0, 't', 0.5, '[]');"
           "INSERT INTO asset_tags VALUES ('a', 'dog', 0.9);"
           "INSERT INTO exif VALUES ('a', '{}');"
           "INSERT INTO edits VALUES ('a', 1, '{}', 1);"
           "INSERT INTO faces (id, asset_id) VALUES ('f', 'a');"
           "INSERT INTO face_embeddings (face_id, embedding, dim) VALUES ('f', x'00', 512);"
           "INSERT INTO assets_fts_map (asset_id, fts_rowid) VALUES ('a', 1);");

  auto conn = *pool->acquire();
  struct Refused {
    const char* sql;
  };
  // The first row reuses hash x'aa' under a new id, so content must be unique among assets. The
  // next three try a second row in tables limited to one, and the last is a thumbnail for an asset
  // that does not exist.
  const Refused refused[] = {
      {"INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at)"
       " VALUES ('b', 'photo', 'b.jpg', x'aa', 'b.jpg', 1)"},
      {"INSERT INTO sync_clock VALUES (2, 0, 0)"},
      {"INSERT INTO library_root (id, path) VALUES (2, '/x')"},
      {"INSERT INTO derived_state (id) VALUES (2)"},
      {"INSERT INTO thumbs VALUES ('nope', 512, 'p', 1, 1, 1)"},
  };
  for (const auto& r : refused) EXPECT_FALSE(conn->exec(r.sql)) << r.sql;

  ASSERT_TRUE(conn->exec("DELETE FROM assets WHERE id = 'a'"));
  // These tables are tied to the asset by a cascading reference, so the database itself clears
  // them.
  for (const char* table : {"thumbs", "asset_media_types", "asset_ocr", "asset_texts", "asset_tags"}) {
    EXPECT_EQ(query_int(*pool, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // These rows outlive the asset: the schema does not remove them, so they stay until something
  // deletes them explicitly.
  for (const char* table : {"exif", "edits", "faces", "assets_fts_map"}) {
    EXPECT_EQ(query_int(*pool, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  // Embeddings hang on the face and not on the asset, so they go when the faces do.
  ASSERT_TRUE(conn->exec("DELETE FROM faces"));
  EXPECT_EQ(query_int(*pool, "SELECT COUNT(*) FROM face_embeddings"), 0);
}

}  // namespace
}  // namespace vornelic::library
