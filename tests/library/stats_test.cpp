/*
 * Checks that asset_totals combines the manifest's id and schema version with the count and summed
 * size of the assets not in the trash.
 */
#include "core/library/stats.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::stats {
namespace {

using testing::TempDir;

TEST(Stats, CountsAssetsOutsideTheTrash) {
  TempDir dir;
  auto pool = testing::open_catalog_file(dir / "c.db");
  // A fixed id, so that the expected JSON can be written out literally.
  const Manifest manifest{3, *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};

  // With no rows there is nothing to sum, and the size must still read as 0.
  auto empty = asset_totals(*pool, manifest);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->to_json(),
            R"({"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","schema_version":3,"asset_count":0,"total_size_bytes":0})");

  testing::exec_sql(*pool,
                    "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, size_bytes, deleted_at)"
                    " VALUES ('a', 'photo', 'a', x'01', 'a', 1, 100, NULL),"
                    "        ('b', 'photo', 'b', x'02', 'b', 1, 5000000000, NULL),"
                    "        ('c', 'photo', 'c', x'03', 'c', 1, NULL, NULL),"   // counts, adds nothing
                    "        ('d', 'photo', 'd', x'04', 'd', 1, 7, 123)");      // in the trash
  auto s = asset_totals(*pool, manifest);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->asset_count, 3u);
  // 100 + 5000000000, a sum that does not fit in 32 bits.
  EXPECT_EQ(s->total_size_bytes, 5000000100u);

  // A negative sum (a damaged row) reads as 0; a value that is not an integer is an error.
  testing::exec_sql(*pool, "UPDATE assets SET size_bytes = -6000000000 WHERE id = 'c'");
  // 100 + 5000000000 - 6000000000 is -999999900, which must not wrap round to a huge unsigned
  // number.
  EXPECT_EQ(asset_totals(*pool, manifest)->total_size_bytes, 0u);
  // One fractional value makes SQLite's sum a floating-point number.
  testing::exec_sql(*pool, "UPDATE assets SET size_bytes = 1.5 WHERE id = 'c'");
  auto bad = asset_totals(*pool, manifest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LibraryError::Kind::Database);
  EXPECT_EQ(bad.error().display().rfind("database error: ", 0), 0u);
}

}  // namespace
}  // namespace vornelic::library::stats
