/*
 * Exercises the repair that fills in missing widths and heights of catalog assets by reading the
 * image files. Each test builds small images in a temporary folder and hands over rows that point
 * at them, either through a real catalog file or directly to measure_missing_sizes. Sizes are
 * stored as displayed, so the orientation decides whether width and height swap. Files that can't
 * be measured are left out without an error, while a failing database write is reported once.
 */
#include "core/library/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/library/catalog_indexes.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/sized_images.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::repair {
namespace {

using testing::TempDir;
using testing::exec_sql;
using testing::query_int;

// Rows may share a path, since each gets its own random hash; the path also serves as the
// filename. An absent optional is stored as NULL, which is what marks a size as missing. A failed
// ASSERT here leaves only this helper, and the calling test runs on.
void insert_asset(db::Pool& pool, const std::string& id, const std::string& kind, const std::string& path,
                  std::optional<std::int64_t> orientation, std::optional<std::int64_t> width = std::nullopt,
                  std::optional<std::int64_t> height = std::nullopt) {
  auto conn = *pool.acquire();
  auto st = *conn->prepare(
      "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, orientation, width, height)"
      " VALUES (?1, ?2, ?3, randomblob(32), ?3, 1, ?4, ?5, ?6)");
  ASSERT_TRUE(st.bind(1, id).bind(2, kind).bind(3, path).bind(4, orientation).bind(5, width).bind(6, height).run());
}

// Joining NULL with || would make the whole text NULL in SQL, so coalesce names each missing side.
// A half-filled row stays visible that way.
std::string size_of(db::Pool& pool, const std::string& id) {
  auto conn = *pool.acquire();
  auto st = *conn->prepare("SELECT coalesce(width, 'NULL') || 'x' || coalesce(height, 'NULL') FROM assets WHERE id = ?1");
  st.bind(1, id);
  EXPECT_TRUE(*st.step());
  return st.column_text(0);
}

TEST(Repair, FillsMissingSizesFromHeaders) {
  TempDir dir;
  const auto root = dir / "lib";
  testing::make_sized_image(root / "2024" / "big.jpg", 4000, 3000);
  testing::make_sized_image(root / "2024" / "small.png", 30, 20);
  // A video's head (an MP4 file type box): recognised as video, so not measured.
  testing::write_text(root / "clip.mp4", std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24));
  auto pool = testing::open_catalog_file(dir / "c.db");
  // Orientation 6 turns the picture a quarter, so 4000x3000 must be stored as 3000x4000;
  // orientation 1 and a NULL orientation keep the order of the file.
  insert_asset(*pool, "rot6", "photo", "2024/big.jpg", 6);
  insert_asset(*pool, "rot1", "photo", "2024/big.jpg", 1);
  insert_asset(*pool, "rotnull", "photo", "2024/big.jpg", std::nullopt);
  // The file is 30x20 and orientation 8 swaps it to 20x30. The 999 already stored must go too: one
  // missing side replaces both.
  insert_asset(*pool, "rot8half", "photo", "2024/small.png", 8, 999);  // only height missing
  insert_asset(*pool, "missing", "photo", "2024/gone.jpg", 1);
  insert_asset(*pool, "video", "video", "clip.mp4", std::nullopt);
  // The stored 5x6 disagrees with the 30x20 file on purpose, so a needless new measurement would
  // be noticed.
  insert_asset(*pool, "known", "photo", "2024/small.png", 1, 5, 6);
  insert_asset(*pool, "escape", "photo", "../../c.db", 1);

  testing::LogCapture log;
  backfill_dimensions(*pool, root);
  EXPECT_EQ(size_of(*pool, "rot6"), "3000x4000");
  EXPECT_EQ(size_of(*pool, "rot1"), "4000x3000");
  EXPECT_EQ(size_of(*pool, "rotnull"), "4000x3000");
  EXPECT_EQ(size_of(*pool, "rot8half"), "20x30");
  EXPECT_EQ(size_of(*pool, "missing"), "NULLxNULL");
  EXPECT_EQ(size_of(*pool, "video"), "NULLxNULL");
  EXPECT_EQ(size_of(*pool, "known"), "5x6");
  EXPECT_EQ(size_of(*pool, "escape"), "NULLxNULL");
  // Missing, escaping and non-image files are skipped rows, not a failed backfill, so no warning
  // may appear.
  EXPECT_EQ(log.count("asset dimension backfill failed"), 0);

  // Unmeasured rows are selected again at the next open and picked up once their file exists.
  testing::make_sized_image(root / "2024" / "gone.jpg", 8, 9);
  backfill_dimensions(*pool, root);
  EXPECT_EQ(size_of(*pool, "missing"), "8x9");

  // With the catalog's own indexes the open reads only those rows, not every asset.
  ASSERT_TRUE(catalog_indexes::ensure(*pool));
  auto conn = *pool->acquire();
  // The plan is for the query text written here, not for the call above, so a change to the
  // repair's selection has to be carried over by hand.
  auto plan = *conn->prepare(
      "EXPLAIN QUERY PLAN SELECT id, original_path, orientation FROM assets WHERE width IS NULL OR height IS NULL");
  // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
  std::string steps;
  while (*plan.step()) steps += plan.column_text(3) + "\n";
  EXPECT_NE(steps.find("USING INDEX idx_assets_unmeasured"), std::string::npos) << steps;
}

// The image is 3x4: orientation 5 swaps it to width 4, orientation 2 only mirrors it and keeps
// width 3. The unreadable "y" leaves no gap, so results must be matched by asset_id and not by
// position.
TEST(Repair, MeasureKeepsInputOrderAndSkipsUnreadable) {
  TempDir dir;
  testing::make_sized_image(dir / "a.gif", 3, 4);
  const std::vector<MissingSize> rows = {
      {"x", "a.gif", 5}, {"y", "nope.gif", std::nullopt}, {"z", "a.gif", 2}};
  const auto out = measure_missing_sizes(dir.path(), rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].asset_id, "x");
  EXPECT_EQ(out[0].width, 4);
  EXPECT_EQ(out[1].asset_id, "z");
  EXPECT_EQ(out[1].width, 3);
}

// A catalog path that another computer turned into a link (to an image
// outside the library, or through a linked folder), a FIFO, or a path with
// "..": nothing outside is measured and nothing blocks.
TEST(Repair, MeasuresOnlyRegularFilesBeneathTheRoot) {
  TempDir dir;
  const auto root = dir / "lib";
  testing::make_sized_image(root / "in.png", 30, 20);
  testing::make_sized_image(dir / "outside.png", 7, 5);
  // A real, readable image, so its absence from the result shows that the linked folder was not
  // followed.
  testing::make_sized_image(dir / "away" / "far.png", 9, 8);
  std::filesystem::create_symlink(dir / "outside.png", root / "link.png");
  std::filesystem::create_directory_symlink(dir / "away", root / "away");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0644), 0);
  const std::vector<MissingSize> rows = {{"link", "link.png", 1},     {"folder", "away/far.png", 1},
                                         {"fifo", "pipe.png", 1},     {"dots", "../outside.png", 1},
                                         {"in", "in.png", 1}};
  const auto out = measure_missing_sizes(root, rows);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].asset_id, "in");
  EXPECT_EQ(out[0].width, 30);
}

// Both rows point at a readable image, so measuring succeeds and the failure comes from the
// update. The try_ form returns that error; backfill_dimensions turns it into one log line, not
// one per row.
TEST(Repair, FailingUpdatesAreOneWarningAndNeverAnError) {
  TempDir dir;
  testing::make_sized_image(dir / "lib" / "a.png", 3, 4);
  auto pool = testing::open_catalog_file(dir / "c.db");
  insert_asset(*pool, "a", "photo", "a.png", 1);
  insert_asset(*pool, "b", "photo", "a.png", 1);
  // Stands in for a read-only catalog: every update of assets fails.
  exec_sql(*pool, "CREATE TRIGGER no_updates BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'read only'); END");

  auto r = try_backfill_dimensions(*pool, dir / "lib");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LibraryError::Kind::Database);

  // Capturing starts after the first attempt, so the count covers the second call alone.
  testing::LogCapture log;
  backfill_dimensions(*pool, dir / "lib");
  EXPECT_EQ(log.count("WARN vornelic_core::library::open: asset dimension backfill failed error="), 1);
  EXPECT_EQ(size_of(*pool, "a"), "NULLxNULL");
}

}  // namespace
}  // namespace vornelic::library::repair
