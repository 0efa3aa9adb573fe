/*
 * Runs two catalogs against one library folder and follows derived results from rows to files and
 * back. A test fills the rows of device a and sets their status, exports them to the share, and
 * may then open device b, whose assets have other ids but the same content hashes, and ingest the
 * files there. Results are judged by the returned counts, the derived_exports records, the
 * journalled operations and a text dump of both catalogs. Further tests put foreign, unreadable or
 * blocked files on the share, or make a catalog write fail midway.
 */
#include "core/derived/export.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/derived/ingest.h"
#include "core/derived/ocr_rows.h"
#include "core/derived/tag_rows.h"
#include "core/library/library.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

namespace fs = std::filesystem;
using exports::ExportCounts;

constexpr std::string_view kQuad = "[0,0,1,0,1,1,0,1]";

// Spreads i over the first two bytes: 300 is 0x012c and gives 01 2c. Assets 0x100 to 0x1ff thus
// share the first byte 01, which the shard test relies on, and hashes stay distinct up to 65535.
hash::ContentHash hash_of(int i) {
  hash::ContentHash h;
  h.bytes[0] = static_cast<std::uint8_t>(i >> 8);
  h.bytes[1] = static_cast<std::uint8_t>(i);
  h.bytes[31] = 7;
  return h;
}

// One device of a shared library folder with assets of its own ids, matched
// across devices by content hash only.
struct Device {
  testing::SyncDevice sync;
  // Bound to the library that sync owns, so sync has to be declared before it and the two live
  // equally long.
  library::Library& lib;
  std::vector<Uuid> ids;

  Device(const fs::path& local, const fs::path& root, int assets)
      : sync(local, root), lib(*sync.library) {
    std::vector<testing::AssetRow> rows;
    for (int i = 0; i < assets; ++i) {
      // The ids are new random UUIDs on each device, while hash_of(i) is the same on all of them,
      // so asset i of two devices can only be matched by its hash.
      ids.push_back(Uuid::new_v4());
      rows.push_back({.id = ids.back().to_string(), .original_path = "p" + std::to_string(i) + ".jpg",
                      .hash = hash_of(i), .filename = "p.jpg"});
    }
    testing::insert_assets(*lib.pool, rows);
  }

  // The rows come first and the status after them. If the write fails, ASSERT_TRUE leaves this
  // helper before the asset is marked as tagged, but the calling test goes on.
  void tags(int i, const std::vector<ArtifactTag>& tags, std::string_view search) {
    auto conn = *lib.pool->acquire();
    ASSERT_TRUE(rows::write_tag_rows(*conn, ids[i], tags, search));
    status_of("tag_status", i, "tagged");
  }
  void ocr(int i, std::uint32_t w, std::uint32_t h, const std::vector<ArtifactOcrLine>& lines) {
    auto conn = *lib.pool->acquire();
    ASSERT_TRUE(rows::write_ocr_rows(*conn, ids[i], w, h, lines, 5));
    status_of("ocr_status", i, "scanned");
  }
  // An empty list writes no rows and still marks the asset as scanned, which stands for a finished
  // scan that found nothing.
  void media(int i, std::initializer_list<std::string_view> types) {
    for (auto t : types)
      testing::exec_sql(*lib.pool, "INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)",
                        {ids[i].to_string(), std::string(t)});
    status_of("media_type_scan_status", i, "scanned");
  }
  // A column name cannot be bound as a parameter, so it is joined into the statement; the status
  // and the id are bound.
  void status_of(const std::string& column, int i, std::string_view status) {
    testing::exec_sql(*lib.pool, "UPDATE assets SET " + column + " = ?1 WHERE id = ?2",
                      {std::string(status), ids[i].to_string()});
  }

  // On an error the expectation records the failure and zero counts come back, so the test carries
  // on and its own comparison of counts is reported as well.
  ExportCounts export_pending(DerivedKind kind) {
    auto r = exports::export_pending(lib, kind);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(ExportCounts{});
  }
  std::int64_t count(const std::string& sql) { return testing::query_int(*lib.pool, sql); }
  // Adds up the values of the artifacts_written operations and not their number, so the result
  // does not depend on how many files one operation covers. The sum over no rows is NULL, which
  // COALESCE turns into 0.
  std::int64_t ops_written() {
    return count("SELECT COALESCE(SUM(json_extract(op_json, '$.value')), 0) FROM sync_outbox"
                 " WHERE json_extract(op_json, '$.field') = 'artifacts_written'");
  }
  std::int64_t recorded(DerivedKind kind) {
    return testing::query_int(*lib.pool, "SELECT COUNT(*) FROM derived_exports WHERE kind = ?1",
                              {std::string(as_str(kind))});
  }

  // Every derived row of every asset keyed by content hash, so two catalogs with
  // different asset ids compare equal when they hold the same results.
  std::string dump() {
    std::string out;
    auto conn = *lib.pool->acquire();
    // The inner queries sort by label, line or type before group_concat joins the rows, so the
    // order of insertion does not show. COALESCE matters because joining with a NULL would wipe
    // out the whole expression. Rows come out by content hash and the asset id is left out of the
    // text.
    auto st = *conn->prepare(
        "SELECT hex(a.original_hash), a.ocr_status, a.tag_status, a.media_type_scan_status,"
        " COALESCE((SELECT group_concat(t.label_id || '=' || t.probability, ',') FROM"
        "   (SELECT * FROM asset_tags WHERE asset_id = a.id ORDER BY label_id) t), ''),"
        " COALESCE((SELECT group_concat(x.line_index || ':' || x.text || '@' || x.confidence || x.quad_json, ',') FROM"
        "   (SELECT * FROM asset_texts WHERE asset_id = a.id ORDER BY line_index) x), ''),"
        " COALESCE((SELECT o.source_w || 'x' || o.source_h FROM asset_ocr o WHERE o.asset_id = a.id), ''),"
        " COALESCE((SELECT group_concat(m.media_type, ',') FROM"
        "   (SELECT * FROM asset_media_types WHERE asset_id = a.id ORDER BY media_type) m), ''),"
        " COALESCE((SELECT f.tag_text || '|' || f.ocr_text FROM assets_fts_map f WHERE f.asset_id = a.id), '')"
        " FROM assets a ORDER BY a.original_hash");
    while (*st.step()) {
      for (int c = 0; c < st.column_count(); ++c) out += st.column_text(c) + ";";
      out += "\n";
    }
    return out;
  }
};

// Created before the devices in each test, so it is destroyed after them. The member root is built
// from dir and has to follow it.
struct Share {
  testing::TempDir dir;
  fs::path root = dir / "lib";
};

TEST(Export, AnotherDeviceIngestsIdenticalRowsAndNeedNotExportThem) {
  Share share;
  // The results cover the plain and the empty outcomes: asset 1 has only a failed tag status,
  // asset 3 was scanned without finding text or media types. Such assets have no rows and must be
  // exported all the same.
  Device a(share.dir / "a", share.root, 4);
  a.tags(0, {{"dog", 0.75}, {"cat", 0.5}}, "dog cat");
  a.status_of("tag_status", 1, "processing_failed");
  a.ocr(2, 4000, 3000, {{"Hello", 0.9, std::string(kQuad)}, {"world", 0.5, std::string(kQuad)}});
  a.ocr(3, 10, 20, {});
  a.media(0, {"selfie", "portrait"});
  a.media(3, {});

  // Two assets per kind have a finished status, 0 and 1 for tags, 2 and 3 for text, 0 and 3 for
  // media types; the pending ones are not counted anywhere.
  EXPECT_EQ(a.export_pending(DerivedKind::tags), (ExportCounts{.written = 2}));
  EXPECT_EQ(a.export_pending(DerivedKind::ocr), (ExportCounts{.written = 2}));
  EXPECT_EQ(a.export_pending(DerivedKind::media_types), (ExportCounts{.written = 2}));
  EXPECT_EQ(a.ops_written(), 6);
  // Everything is recorded: a second run writes nothing and journals nothing.
  EXPECT_EQ(a.export_pending(DerivedKind::tags), ExportCounts{});
  EXPECT_EQ(a.ops_written(), 6);

  // Opened after the export, with the same root but its own catalog. Its assets are all pending,
  // so the six files are what it has to take in.
  Device b(share.dir / "b", share.root, 4);
  auto counts = ingest::ingest_all(b.lib);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(*counts, (ingest::IngestCounts{6, 0}));
  EXPECT_EQ(b.dump(), a.dump());
  // What came from the share is recorded as on the share: nothing to export.
  for (DerivedKind kind : {DerivedKind::ocr, DerivedKind::tags, DerivedKind::media_types})
    EXPECT_EQ(b.export_pending(kind), ExportCounts{}) << as_str(kind);
  EXPECT_EQ(b.ops_written(), 0);
}

TEST(Export, FilesAreTheSameBytesWhateverOrderTheRowsWereWrittenIn) {
  Share share;
  Device a(share.dir / "a", share.root, 2);
  // Assets 0 and 1 get the same tags and types in a different order. Their files can match byte
  // for byte because nothing in them names the asset.
  a.tags(0, {{"b", 0.5}, {"a", 0.5}, {"c", 0.9}}, "t");
  a.tags(1, {{"c", 0.9}, {"a", 0.5}, {"b", 0.5}}, "t");
  a.media(0, {"screenshot", "selfie"});
  a.media(1, {"selfie", "screenshot"});
  a.export_pending(DerivedKind::tags);
  a.export_pending(DerivedKind::media_types);
  for (DerivedKind kind : {DerivedKind::tags, DerivedKind::media_types}) {
    const ArtifactFolder folder = artifact_dir(a.lib, kind);
    EXPECT_EQ(read_artifact(folder, hash_of(0)).value(), read_artifact(folder, hash_of(1)).value());
  }
  const auto tags = DerivedArtifact::decode(DerivedKind::tags, read_artifact(artifact_dir(a.lib, DerivedKind::tags),
                                                                             hash_of(0)).value());
  // The fixed order is the most probable first, then by label: c with 0.9, followed by a and b,
  // which tie at 0.5.
  EXPECT_EQ(std::get<TagsArtifact>(tags->value).tags,
            (std::vector<ArtifactTag>{{"c", 0.9}, {"a", 0.5}, {"b", 0.5}}));
}

TEST(Export, AnArtifactAlreadyOnTheShareWinsOverTheLocalRows) {
  Share share;
  Device a(share.dir / "a", share.root, 2);
  a.tags(0, {{"cat", 0.5}}, "cat");
  a.tags(1, {{"dog", 0.5}}, "dog");
  // Another device published asset 0 first.
  const DerivedArtifact theirs{TagsArtifact{ArtifactOutcome::done, {{"owl", 0.25}}, "owl"}};
  const ArtifactFolder folder = artifact_dir(a.lib, DerivedKind::tags);
  // Written straight to the share, past the catalog, so device a has no record of this file and
  // meets it only while exporting.
  ASSERT_EQ(write_artifact(folder, hash_of(0), theirs.encode()).value(), WriteOutcome::written);

  // Asset 1 is written. Asset 0 finds the other file, and its local cat is replaced by owl in the
  // tag rows and in the search text.
  EXPECT_EQ(a.export_pending(DerivedKind::tags), (ExportCounts{.written = 1, .adopted = 1}));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM asset_tags WHERE label_id = 'owl'"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM asset_tags WHERE label_id = 'cat'"), 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM assets_fts_map WHERE tag_text = 'owl'"), 1);
  EXPECT_EQ(read_artifact(folder, hash_of(0)).value(), theirs.encode());  // the share's file untouched
  // Adopted assets are recorded like written ones, otherwise each later run would meet them again.
  EXPECT_EQ(a.recorded(DerivedKind::tags), 2);
  EXPECT_EQ(a.ops_written(), 1);  // only the file it wrote counts

  // Exporting a recorded asset again meets its own file: nothing changes.
  auto again = exports::export_assets(a.lib, DerivedKind::tags, std::vector<Uuid>{a.ids[1], Uuid::new_v4()});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The recorded asset is looked at again because it was named by id, and counts as adopted. The
  // random id matches no asset and adds to none of the counts.
  EXPECT_EQ(*again, (ExportCounts{.adopted = 1}));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM asset_tags WHERE label_id = 'dog'"), 1);
  EXPECT_EQ(a.ops_written(), 1);
}

TEST(Export, BadFilesAndBadRowsSkipOneAssetAndTheRunGoesOn) {
  Share share;
  // More than one batch, so the run must page past what it passes over.
  constexpr int kAssets = 1100;
  Device a(share.dir / "a", share.root, kAssets);
  // The id is changed before the types are inserted, so the row for this asset carries the bad id
  // as well and the total stays at one row per asset.
  testing::exec_sql(*a.lib.pool, "UPDATE assets SET id = 'not-a-uuid' WHERE id = ?1", {a.ids[2].to_string()});
  testing::exec_sql(*a.lib.pool, "UPDATE assets SET media_type_scan_status = 'scanned'");
  testing::exec_sql(*a.lib.pool, "INSERT INTO asset_media_types (asset_id, media_type) SELECT id, 'selfie' FROM assets");
  const ArtifactFolder folder = artifact_dir(a.lib, DerivedKind::media_types);
  // Asset 0: garbage on the share. Asset 1: a FIFO under its name. Asset 2: an
  // id that is no UUID in this catalog. Assets 0x100..0x1ff: their shard
  // folder "01" is a plain file.
  ASSERT_EQ(write_artifact(folder, hash_of(0), "garbage").value(), WriteOutcome::written);
  // Opening a FIFO for reading normally blocks until a writer appears, so an export that opened
  // this path like a plain file could hang here.
  const fs::path fifo = artifact_path(folder, hash_of(1));
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain file now stands where the shard folder would have to be created, which fails the
  // writes of all 256 assets whose hash starts with 01.
  std::ofstream(folder.path() / "01") << "x";

  testing::LogCapture log;
  const ExportCounts counts = a.export_pending(DerivedKind::media_types);
  // Of 1100 assets, 3 are special and 256 belong to the blocked shard, so 841 are written. The
  // garbage file and the FIFO are kept; the bad id and the shard make 257 skipped.
  EXPECT_EQ(counts, (ExportCounts{.written = kAssets - 3 - 256, .kept = 2, .skipped = 1 + 256}));
  EXPECT_EQ(log.count("cannot be read"), 1);
  EXPECT_EQ(log.count("unreadable, rows left alone"), 1);
  EXPECT_EQ(log.count("cannot be put on the share"), 2);  // the bad id, and the shard once
  // The kept ones are recorded with their rows untouched; the skipped ones wait.
  EXPECT_EQ(a.recorded(DerivedKind::media_types), kAssets - 3 - 256 + 2);
  // Still one row per asset: neither keeping nor skipping an asset removes its local result.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM asset_media_types"), kAssets);
  EXPECT_EQ(a.ops_written(), kAssets - 3 - 256);

  // Once the shard folder can be made, the next run exports those; the bad id stays out.
  fs::remove(folder.path() / "01");
  // The two kept assets are recorded and do not come up again, so only the 256 and the bad id are
  // left to look at.
  EXPECT_EQ(a.export_pending(DerivedKind::media_types), (ExportCounts{.written = 256, .skipped = 1}));
}

TEST(Ingest, OneAssetAtATimeAndAFailureKeepsWhatWasAppliedBeforeIt) {
  Share share;
  Device a(share.dir / "a", share.root, 3);
  a.tags(0, {{"cat", 0.5}}, "cat");
  // This label arms the trigger created further down; the other two assets pass it.
  a.tags(1, {{"boom", 0.5}}, "boom");
  a.tags(2, {{"dog", 0.5}}, "dog");
  a.export_pending(DerivedKind::tags);

  Device b(share.dir / "b", share.root, 3);
  // ingest_asset: only a pending asset with a file.
  EXPECT_EQ(ingest::ingest_asset(b.lib, DerivedKind::ocr, b.ids[0]).value(), false);  // no file
  EXPECT_EQ(ingest::ingest_asset(b.lib, DerivedKind::tags, Uuid::new_v4()).value(), false);  // no asset
  // Applying the file ends the pending state, which is why the same call returns false the second
  // time.
  EXPECT_EQ(ingest::ingest_asset(b.lib, DerivedKind::tags, b.ids[0]).value(), true);
  EXPECT_EQ(ingest::ingest_asset(b.lib, DerivedKind::tags, b.ids[0]).value(), false);  // no longer pending

  // A catalog write that fails on asset 1 ends the call; asset 0 stays applied
  // and asset 2 pending (nothing of a failed asset is half written).
  testing::exec_sql(*b.lib.pool, "UPDATE assets SET tag_status = 'pending'");
  // The earlier call left a record for asset 0. It has to go, because further down the number of
  // records is compared with the number of assets applied by the failing run.
  testing::exec_sql(*b.lib.pool, "DELETE FROM derived_exports");
  // The trigger aborts the insert of one label only, after the run has begun, and its message is
  // what the returned error must contain.
  testing::exec_sql(*b.lib.pool,
                    "CREATE TRIGGER boom BEFORE INSERT ON asset_tags WHEN NEW.label_id = 'boom'"
                    " BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = ingest::ingest_kind(b.lib, DerivedKind::tags);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("boom"), std::string::npos);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM asset_tags WHERE label_id = 'boom'"), 0);
  // Tagged and pending together make 3, so the failure leaves no asset in some third state.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged'") +
                b.count("SELECT COUNT(*) FROM assets WHERE tag_status = 'pending'"),
            3);
  // Counted and not fixed, because the test does not depend on the order in which assets are
  // visited. If one was applied before the failure, the repeat below must apply the other two.
  const std::int64_t applied = b.count("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged'");
  EXPECT_EQ(b.recorded(DerivedKind::tags), applied);
  EXPECT_EQ(testing::query_int(*b.lib.pool, "SELECT tag_status = 'pending' FROM assets WHERE id = ?1",
                               {b.ids[1].to_string()}),
            1);

  testing::exec_sql(*b.lib.pool, "DROP TRIGGER boom");
  EXPECT_EQ(ingest::ingest_all(b.lib).value(), (ingest::IngestCounts{static_cast<std::uint64_t>(3 - applied), 0}));
  // Asset 0 was applied a second time with its old rows still in place, so equal dumps also show
  // that its tags were replaced and not doubled.
  EXPECT_EQ(b.dump(), a.dump());
}

}  // namespace
}  // namespace vornelic::derived
