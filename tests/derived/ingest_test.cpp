/*
 * Checks the ingest for tags, media types and recognised text: artifact files are written into a
 * kind's folder, ingested, and the resulting rows, statuses and log lines compared. The tests show
 * that a bad file costs only its own asset, that a missing folder counts as empty, that a failed
 * write keeps the assets before it, and that large files are read in groups limited by their
 * bytes.
 */
#include "core/derived/ingest.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/library/library.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"
#include "tests/support/log_capture.h"

namespace vornelic::derived {
namespace {

namespace fs = std::filesystem;

// A library of n assets, addressed by index: the same number picks the row, its hash for the file
// name and its id for the queries.
struct World {
  testing::LibraryWorld w;
  std::vector<testing::AssetRow> assets;

  explicit World(int n) {
    for (int i = 0; i < n; ++i) {
      testing::AssetRow row{.id = Uuid::new_v4().to_string(), .original_path = "p" + std::to_string(i) + ".jpg",
                            .filename = "p.jpg"};
      // Starts at 1 and differs per asset up to 255 of them, so that no two share an artifact
      // file.
      row.hash.bytes[0] = static_cast<std::uint8_t>(i + 1);
      assets.push_back(row);
    }
    testing::insert_assets(*w.lib->pool, assets);
  }
  ArtifactFolder folder(DerivedKind kind) const { return artifact_dir(*w.lib, kind); }
  // Expects the file to be new, so each asset can be published once per kind.
  void publish(DerivedKind kind, int asset, std::string_view bytes) {
    ASSERT_EQ(write_artifact(folder(kind), assets[asset].hash, bytes).value(), WriteOutcome::written);
  }
  // The asset's id is bound as ?1, which the query has to use.
  std::int64_t count(const std::string& sql, int asset) {
    return testing::query_int(*w.lib->pool, sql, {assets[asset].id});
  }
};

// Good files at 1 and 4 lie among bad ones at 0, 2 and 3, so the run has to get past each kind of
// failure to reach the last.
TEST(Ingest, TakesArtifactsOfPendingAssetsAndSkipsBadFilesWithoutStopping) {
  World world(5);
  // The label appears twice on purpose: the rows must end up with the higher probability, 0.75,
  // and only one entry for it.
  const auto tags = DerivedArtifact{TagsArtifact{ArtifactOutcome::done, {{"dog", 0.5}, {"dog", 0.75}}, "dog"}};
  world.publish(DerivedKind::tags, 0, "garbage");
  world.publish(DerivedKind::tags, 1, tags.encode());
  world.publish(DerivedKind::tags, 2, DerivedArtifact{MediaTypesArtifact{}}.encode());  // wrong kind in the folder
  // A FIFO under an artifact's name: listed by its name, refused when read.
  const auto fifo = artifact_path(world.folder(DerivedKind::tags), world.assets[3].hash);
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  world.publish(DerivedKind::tags, 4, tags.encode());

  testing::LogCapture log;
  auto counts = ingest::ingest_kind(*world.w.lib, DerivedKind::tags);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  // Two applied, three bad: the garbage, the wrong kind and the FIFO.
  EXPECT_EQ(*counts, (ingest::IngestCounts{2, 3}));
  EXPECT_EQ(log.count("unreadable, rows left alone"), 1);
  EXPECT_EQ(log.count("cannot read"), 2);

  for (int i : {1, 4}) {
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id = ?1 AND probability = 0.75", i), 1);
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND tag_status = 'tagged'", i), 1);
  }
  // A bad file leaves its asset pending, so a good file arriving later can still be taken.
  for (int i : {0, 2, 3})
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND tag_status = 'pending'", i), 1);
  EXPECT_EQ(testing::query_int(*world.w.lib->pool, "SELECT COUNT(*) FROM derived_exports WHERE kind = 'tags'"), 2);

  // Nothing pending with an artifact left: a second run applies nothing.
  EXPECT_EQ(ingest::ingest_kind(*world.w.lib, DerivedKind::tags).value(), (ingest::IngestCounts{0, 3}));
}

TEST(Ingest, MediaTypesAndTextArriveAndAMissingFolderIsNoError) {
  World world(2);
  // Nothing has been published yet, so the folder does not exist. That gives zero counts, not an
  // error.
  EXPECT_EQ(ingest::ingest_kind(*world.w.lib, DerivedKind::ocr).value(), (ingest::IngestCounts{0, 0}));
  world.publish(DerivedKind::media_types, 0, DerivedArtifact{MediaTypesArtifact{{ArtifactMediaType::panorama}}}.encode());
  world.publish(DerivedKind::ocr, 1,
                DerivedArtifact{OcrArtifact{ArtifactOutcome::done, 10, 20, {{"hi", 0.5, "[0,0,1,0,1,1,0,1]"}}}}.encode());
  EXPECT_EQ(ingest::ingest_kind(*world.w.lib, DerivedKind::media_types).value(), (ingest::IngestCounts{1, 0}));
  EXPECT_EQ(ingest::ingest_kind(*world.w.lib, DerivedKind::ocr).value(), (ingest::IngestCounts{1, 0}));
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM asset_media_types WHERE asset_id = ?1 AND media_type = 'panorama'", 0), 1);
  // The 20 is the second of the two sizes in the artifact, which shows that they are not swapped
  // on the way.
  EXPECT_EQ(world.count("SELECT source_h FROM asset_ocr WHERE asset_id = ?1", 1), 20);
}

// A group's search texts are written together; when that fails, the assets
// before the one that failed keep what they were given, as each would alone.
TEST(Ingest, AFailingSearchTextKeepsTheAssetsBeforeIt) {
  World world(4);
  std::vector<int> by_id = {0, 1, 2, 3};  // the ingest's order
  // The ids are random, so the order has to be worked out: by_id[k] is the index of the asset the
  // ingest reaches as number k.
  std::ranges::sort(by_id, {}, [&](int i) { return world.assets[i].id; });
  const auto tags = DerivedArtifact{TagsArtifact{ArtifactOutcome::done, {{"dog", 0.75}}, "dog hund"}};
  for (int i = 0; i < 4; ++i) world.publish(DerivedKind::tags, i, tags.encode());
  // Refuses the search row of the third asset in that order. Both events need a trigger, since the
  // text may be written as a new row or over an existing one.
  for (const char* event : {"INSERT", "UPDATE"})
    testing::exec_sql(*world.w.lib->pool, std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                                              " ON assets_fts_map WHEN NEW.asset_id = '" + world.assets[by_id[2]].id +
                                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // Unlike a bad file, a failing write to the catalog ends the run with an error.
  EXPECT_FALSE(ingest::ingest_kind(*world.w.lib, DerivedKind::tags).has_value());
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const int i = by_id[k];
    // Positions 0 and 1 are kept. Position 2 failed and must lose its tag status along with its
    // text, and 3 comes after the failure, so both stay without either.
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND tag_status = 'tagged'", i), k < 2 ? 1 : 0);
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM assets_fts_map WHERE asset_id = ?1 AND tag_text = 'dog hund'", i),
              k < 2 ? 1 : 0);
  }
  // The export records follow the same line: two assets kept, two records.
  EXPECT_EQ(testing::query_int(*world.w.lib->pool, "SELECT COUNT(*) FROM derived_exports WHERE kind = 'tags'"), 2);
}

// Another device may write artifacts of up to 16 MiB each: a group holds at
// most 64 MiB of them, and the ones that do not fit come in the next group.
TEST(Ingest, AGroupOfLargeFilesIsBoundedByItsBytes) {
  // Five files of about 15 MiB: four make 60 MiB and fit, while a fifth would make 75 and pass the
  // limit. So one group of four and one of one are expected.
  World world(5);
  for (int i = 0; i < 5; ++i) {
    // 15 MiB within the text pass's own bounds: 960 lines of 4,096 four-byte characters.
    std::string text;
    for (std::size_t c = 0; c < kMaxOcrLineChars; ++c) text += i % 2 ? "\U0001F600" : "\U0001F601";
    OcrArtifact ocr{ArtifactOutcome::done, 10, 20, {}};
    // 960 lines of 4,096 characters at 4 bytes each are 15,728,640 bytes, exactly 15 MiB before
    // the boxes and the rest of the record, and so under the 16 MiB for a single file.
    for (int line = 0; line < 960; ++line) ocr.lines.push_back({text, 0.5, "[0,0,1,0,1,1,0,1]"});
    world.publish(DerivedKind::ocr, i, DerivedArtifact{ocr}.encode());
  }
  // The group lines are looked for at debug level, so the filter is set before the capture starts.
  testing::ScopedEnv debug{logging::kFilterVariable, "vornelic_core::derived::ingest=debug"};
  testing::LogCapture log;
  EXPECT_EQ(ingest::ingest_kind(*world.w.lib, DerivedKind::ocr).value(), (ingest::IngestCounts{5, 0}));
  EXPECT_EQ(log.count("an ingest group is read"), 2) << log.text();
  // With " bytes=" after the number, files=4 cannot match a longer number such as files=40.
  EXPECT_EQ(log.count("an ingest group is read files=4 bytes="), 1) << log.text();
  EXPECT_EQ(log.count("an ingest group is read files=1 bytes="), 1) << log.text();
  // Splitting the work must not lose a file: the one left for the second group is applied as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(world.count("SELECT COUNT(*) FROM asset_ocr WHERE asset_id = ?1", i), 1);
}

}  // namespace
}  // namespace vornelic::derived
