/*
 * Applies artifacts to a fresh catalog holding one asset and checks the resulting rows with SQL
 * counts. Calls to apply within a test build on each other, so their order matters: later
 * artifacts must leave earlier rows in place while the status on the asset follows the latest one.
 */
#include "core/derived/artifact_rows.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

// Member order matters: the pool opens a file inside dir, and destruction in reverse order lets go
// of the pool before the folder.
struct Catalog {
  testing::TempDir dir;
  std::shared_ptr<library::db::Pool> pool = testing::open_catalog_file(dir / "catalog.db");
  Uuid asset = Uuid::new_v4();

  // The status checks count rows of assets with this id, so without this row they would all give
  // 0.
  Catalog() { testing::insert_asset(*pool, {.id = asset.to_string(), .original_path = "a.jpg", .filename = "a.jpg"}); }

  // A failed ASSERT leaves only this function; the calling test records the failure and carries
  // on.
  void apply(const DerivedArtifact& a) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = rows::apply_artifact_rows(**conn, asset, a, 1234);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::int64_t count(const std::string& sql) { return testing::query_int(*pool, sql, {asset.to_string()}); }
};

TEST(ArtifactRows, MediaTypesAreAddedAndTheStatusSet) {
  Catalog c;
  c.apply({MediaTypesArtifact{{ArtifactMediaType::selfie, ArtifactMediaType::screenshot}}});
  // The second list lacks screenshot, yet the count stays 2: lists are merged, not replaced.
  c.apply({MediaTypesArtifact{{ArtifactMediaType::selfie}}});  // nothing removed, nothing doubled
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_media_types WHERE asset_id = ?1"), 2);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_media_types WHERE asset_id = ?1 AND media_type = 'screenshot'"), 1);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND media_type_scan_status = 'scanned'"), 1);
}

TEST(ArtifactRows, TagsAndTextOnlyWhenDoneWithTheOutcomeAsStatus) {
  Catalog c;
  c.apply({TagsArtifact{ArtifactOutcome::done, {{"dog", 0.5}, {"cat", 0.25}}, "dog cat"}});
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id = ?1"), 2);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND tag_status = 'tagged'"), 1);

  // The failed artifact carries an empty list, so treating it as a result would show up as missing
  // tags.
  c.apply({TagsArtifact{ArtifactOutcome::processing_failed, {}, ""}});
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id = ?1"), 2);  // left alone
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND tag_status = 'processing_failed'"), 1);

  c.apply({OcrArtifact{ArtifactOutcome::done, 40, 30, {{"a", 0.5, "[0,0,1,0,1,1,0,1]"}, {"b", 0.5, "[0,0,1,0,1,1,0,1]"}}}});
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_texts WHERE asset_id = ?1"), 2);
  // Reads back the 1234 that apply passes as the time.
  EXPECT_EQ(c.count("SELECT scanned_at FROM asset_ocr WHERE asset_id = ?1"), 1234);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND ocr_status = 'scanned'"), 1);

  c.apply({OcrArtifact{ArtifactOutcome::decode_failed, 0, 0, {}}});
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM asset_texts WHERE asset_id = ?1"), 2);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND ocr_status = 'decode_failed'"), 1);
}

}  // namespace
}  // namespace vornelic::derived
