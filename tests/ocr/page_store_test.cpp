// Stored text pages: the JSON form, the quad text, and the catalog rows read
// back as they were written.
#include <gtest/gtest.h>

#include <limits>

#include "core/ocr/page.h"
#include "core/ocr/page_store.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace vornelic::ocr {
namespace {

// Through std::string so that the fixture's overload with parameters is the one.
std::int64_t count(library::db::Pool& pool, const std::string& sql) { return testing::query_int(pool, sql, {}); }
void run_sql(library::db::Pool& pool, const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
  testing::exec_sql(pool, sql, args);
}

TEST(OcrPageJson, KeysInOrderAndShortestFloats) {
  // The quad and the confidence use values that binary floats hold exactly, apart from the whole
  // numbers that must gain a \".0\"; the page's sides are integers and get none.
  const OcrPage page{640, 480, {{"Hello \"you\"", {12, 0.5f, 100.25f, 0, 100, 20, 12, 20}, 0.875f}}};
  EXPECT_EQ(page_json(page),
            "{\"source_w\":640,\"source_h\":480,\"lines\":[{\"quad\":[12.0,0.5,100.25,0.0,100.0,20.0,12.0,20.0],"
            "\"text\":\"Hello \\\"you\\\"\",\"confidence\":0.875}]}");
  EXPECT_EQ(page_json({1, 2, {}}), "{\"source_w\":1,\"source_h\":2,\"lines\":[]}");
  const float inf = std::numeric_limits<float>::infinity();
  // 0.1f is not exactly 0.1, yet prints as the shortest text that gives the same float. Infinity
  // has no JSON number and becomes null, which parse_quad_json refuses in the next test.
  EXPECT_EQ(quad_json({0.1f, 1, 2, 3, 4, 5, 6, inf}), "[0.1,1.0,2.0,3.0,4.0,5.0,6.0,null]");
}

TEST(OcrQuadText, ExactlyEightNumbers) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Blanks around the array are allowed, other trailing text is not. 1e300 is a valid JSON number
  // but lies beyond the largest float, about 3.4e38, so it is refused too.
  const Case cases[] = {
      {" [1,2,3,4,5,6,7,8] ", true},
      {"[1, 2, 3, 4, 5, 6, 7, 8.5]", true},
      {"[1,2,3,4,5,6,7]", false},
      {"[1,2,3,4,5,6,7,8,9]", false},
      {"[1,2,3,4,5,6,7,\"8\"]", false},
      {"[1,2,3,4,5,6,7,8] x", false},
      {"[1,2,3,4,5,6,7,null]", false},
      {"[1,2,3,4,5,6,7,1e300]", false},
      {"{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_quad_json(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_quad_json(" [1,2,3,4,5,6,7,8] "), (std::array<float, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

class OcrPageStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each starts with its own catalog
  // holding this one asset and no page. The filename matters: a later search for \"holiday\" must
  // still find it.
  void SetUp() override {
    pool_ = testing::open_catalog_file(dir_.path() / "catalog.db");
    testing::insert_asset(*pool_, {.id = kAsset, .original_path = "a.jpg", .filename = "holiday.jpg"});
  }
  static constexpr const char* kAsset = "0b8e2a4c-5d6f-4a1b-9c3d-7e8f9a0b1c2d";
  // The parse result is dereferenced unchecked, which holds only while kAsset is a well-formed
  // UUID.
  Uuid asset() const { return *Uuid::parse(kAsset); }

  // Members are destroyed in reverse order, so the fixture lets go of the pool before the
  // directory that holds its file; keep dir_ declared first.
  testing::TempDir dir_;
  std::shared_ptr<library::db::Pool> pool_;
};

TEST_F(OcrPageStore, APageReadsBackAsItWasSaved) {
  // An asset without a page is a success with an empty optional, not an error.
  EXPECT_FALSE(indexer::load_ocr_page(pool_, asset()).value().has_value());
  const OcrPage page{4000, 3000,
                     {{"Opening hours", {1.5f, 2, 300, 2, 300, 40, 1.5f, 40}, 0.875f},
                      {" 9-17 ", {10, 50, 90, 50, 90, 70, 10, 70}, 0.6123f}}};
  ASSERT_TRUE(indexer::save_ocr_page(pool_, asset(), page, 1234).has_value());
  // Whole-page equality also covers the blanks around \" 9-17 \" and 0.6123f, which binary cannot
  // hold exactly and which must return as the same float.
  EXPECT_EQ(indexer::load_ocr_page(pool_, asset()).value(), page);
  EXPECT_EQ(count(*pool_, "SELECT scanned_at FROM asset_ocr"), 1234);
  // The comparison is done in SQL and yields 1 or 0, so the integer helper can check a text
  // column.
  EXPECT_EQ(count(*pool_, std::string("SELECT ocr_status = 'scanned' FROM assets WHERE id = '") + kAsset + "'"), 1);
  // The words are in the search index.
  EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'hours'"), 1);
  // Saved again: replaced as a whole.
  const OcrPage second{10, 10, {}};
  ASSERT_TRUE(indexer::save_ocr_page(pool_, asset(), second, 99).has_value());
  // A page with no lines still loads as a page, which keeps \"scanned, nothing found\" apart from
  // \"never scanned\".
  EXPECT_EQ(indexer::load_ocr_page(pool_, asset()).value(), second);
  EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'hours'"), 0);
  // Replacing the page removes its old words from the index but must leave the asset's filename
  // searchable.
  EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'holiday'"), 1);
}

TEST_F(OcrPageStore, LinesComeInIndexOrderAndABadQuadNamesItsLine) {
  // Rows are inserted directly, because the test needs gaps in the indexes, a shuffled order and a
  // broken quad.
  run_sql(*pool_, std::string("INSERT INTO asset_ocr VALUES ('") + kAsset + "', 5, 6, 7)");
  const auto line = [&](int index, const char* quad) {
    run_sql(*pool_, "INSERT INTO asset_texts VALUES (?1, ?2, ?3, 0.875, ?4)",
             {kAsset, std::to_string(index), "t" + std::to_string(index), std::string(quad)});
  };
  // Each quad starts with its line's index. Inserted as 0, 5, 2 they must load as 0, 2, 5, so
  // position 1 is \"t2\" and position 2 starts with 5.
  line(0, "[0,0,1,0,1,1,0,1]");
  line(5, "[5,0,1,0,1,1,0,1]");
  line(2, " [2,0,1,0,1,1,0,1] ");
  const auto page = indexer::load_ocr_page(pool_, asset()).value();
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->lines.size(), 3u);
  EXPECT_EQ(page->lines[1].text, "t2");
  EXPECT_EQ(page->lines[2].quad[0], 5.0f);
  EXPECT_EQ(page->lines[0].confidence, 0.875f);
  line(7, "[1,2,3,4,5,6,7]");
  const auto bad = indexer::load_ocr_page(pool_, asset());
  ASSERT_FALSE(bad.has_value());
  // The message gives the stored index 7, not the line's position on the page, which would be 3.
  EXPECT_EQ(bad.error().display(), std::string("stored quad of asset ") + kAsset + " line 7 is malformed");
}

// The most a page can hold (the detector keeps a thousand regions): every line
// stored, read back in its order, and each one's words in the search text.
TEST_F(OcrPageStore, AThousandLinePageIsStoredWhole) {
  OcrPage page{960, 960, {}};
  // Text, position and confidence differ on every line, the last running from 0.5 to 0.74975, so a
  // swapped or lost line breaks the equality. The last quad ends at y 1000, below the page height
  // of 960, and must come back unaltered.
  for (int i = 0; i < 1000; ++i) {
    const float y = static_cast<float>(i);
    page.lines.push_back({"line" + std::to_string(i), {0, y, 9, y, 9, y + 1, 0, y + 1}, 0.5f + i / 4000.0f});
  }
  ASSERT_TRUE(indexer::save_ocr_page(pool_, asset(), page, 1).has_value());
  EXPECT_EQ(indexer::load_ocr_page(pool_, asset()).value(), page);
  for (const char* word : {"line0", "line500", "line999"})
    EXPECT_EQ(count(*pool_, std::string("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH '") + word + "'"), 1)
        << word;
}

TEST_F(OcrPageStore, ANonFiniteNumberIsRefusedBeforeAnythingIsWritten) {
  const OcrPage good{10, 10, {{"kept", {0, 0, 1, 0, 1, 1, 0, 1}, 0.9f}}};
  ASSERT_TRUE(indexer::save_ocr_page(pool_, asset(), good, 1).has_value());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One line has the NaN in its quad, the other in its confidence, so both places are covered.
  for (const OcrLine& bad_line : {OcrLine{"x", {0, 0, nan, 0, 1, 1, 0, 1}, 0.9f}, OcrLine{"x", {}, nan}}) {
    const OcrPage bad{10, 10, {good.lines[0], bad_line}};
    const auto saved = indexer::save_ocr_page(pool_, asset(), bad, 2);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), std::string("line 1 of the text of asset ") + kAsset +
                                           " has a number that is not finite");
    // The stored page is still the good one, and readable.
    EXPECT_EQ(indexer::load_ocr_page(pool_, asset()).value(), good);
  }
}

}  // namespace
}  // namespace vornelic::ocr
