// Grid rows, thumbnail rows and the single-asset view as read from the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/query/asset_view.h"
#include "core/query/timeline.h"
#include "tests/query/browse_catalog.h"

namespace vornelic::query {

using page::AssetRow;
using page::ThumbRow;
namespace {

using testing::BrowseCatalog;

// Reads the catalog's one asset through the timeline page with no cursor and the default limit.
// at(0) throws on an empty page instead of reading past its end. A trashed asset would not show up
// here.
AssetRow only_row(BrowseCatalog& c) {
  auto page = timeline::page(*c.pool, c.root, timeline::PageKind::timeline, std::nullopt, std::nullopt);
  EXPECT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->rows.size(), 1u);
  return page->rows.at(0);
}

TEST(AssetRows, NarrowingKindsAndFlags) {
  struct Case {
    const char* sql;  // applied to the one asset
    std::function<void(const AssetRow&)> check;
  };
  // The updates have no WHERE because each catalog holds a single asset.
  const Case cases[] = {
      {"UPDATE assets SET width = -1, height = 4294967296, duration_ms = 4294967295",
       [](const AssetRow& r) {
         // -1 and 4294967296 lie just outside an unsigned 32-bit number and come back empty, not
         // wrapped. 4294967295 is the largest that fits and is kept.
         EXPECT_FALSE(r.width);
         EXPECT_FALSE(r.height);
         EXPECT_EQ(r.duration_ms, 4294967295u);
       }},
      {"UPDATE assets SET favorite = NULL", [](const AssetRow& r) { EXPECT_FALSE(r.favorite); }},
      {"UPDATE assets SET favorite = 2", [](const AssetRow& r) { EXPECT_TRUE(r.favorite); }},
      {"UPDATE assets SET kind = 'live-photo'", [](const AssetRow& r) { EXPECT_EQ(r.to_json()["kind"], "live_photo"); }},
      {"UPDATE assets SET kind = 'Photo'", [](const AssetRow& r) { EXPECT_EQ(r.to_json()["kind"], "other"); }},
      {"UPDATE assets SET missing_since = 5", [](const AssetRow& r) { EXPECT_TRUE(r.missing); }},
      {"UPDATE assets SET capture_time = -1500, rating = 3, orientation = 6",
       [](const AssetRow& r) {
         // Capture times stay signed, since a negative one is a valid moment before 1970.
         EXPECT_EQ(r.capture_time, -1500);
         EXPECT_EQ(r.rating, 3u);
         EXPECT_EQ(r.orientation, 6u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // A new catalog per case keeps one update from showing in the next check.
    BrowseCatalog cat;
    cat.dated(1000);
    testing::run_sql(*cat.pool, c.sql);
    c.check(only_row(cat));
  }
}

TEST(AssetRows, JsonMembersInOrder) {
  BrowseCatalog cat;
  const auto id = cat.dated(1234);
  cat.edit(id);
  // Compares the dumped text, so member order is part of what is checked, and empty values must
  // appear as null and not be left out. has_edits is true because of the edit added above.
  EXPECT_EQ(only_row(cat).to_json().dump(),
            R"({"id":")" + id +
                R"(","kind":"photo","width":null,"height":null,"duration_ms":null,"capture_time_unix_ms":1234,)"
                R"("orientation":null,"favorite":false,"rating":null,"has_edits":true,"missing":false})");
}

// A value of the wrong type fails the whole page, unlike an integer out of range, which just reads
// as empty.
TEST(AssetRows, BadStoredValuesFailThePage) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE assets SET id = 'not-a-uuid'", "io error at : assets.id is not a UUID"},
      {"UPDATE assets SET width = 'wide'", "database error: error decoding column \"width\": expected INTEGER, found TEXT"},
      {"UPDATE assets SET capture_time = 1.5",
       "database error: error decoding column \"capture_time\": expected INTEGER, found REAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    BrowseCatalog cat;
    cat.dated(1000);
    // Lets the first case rewrite assets.id without foreign key enforcement; the other two cases
    // do not depend on it.
    testing::run_sql(*cat.pool, "PRAGMA foreign_keys = OFF");
    testing::run_sql(*cat.pool, c.sql);
    auto page = timeline::page(*cat.pool, cat.root, timeline::PageKind::timeline, std::nullopt, std::nullopt);
    ASSERT_FALSE(page);
    // The full message is compared, including the empty path after "io error at", so a change of
    // wording shows up here.
    EXPECT_EQ(page.error().display(), c.error);
  }
}

TEST(ThumbRows, SortedBySizeJoinedToTheRootAndGroupedById) {
  BrowseCatalog cat;
  const auto a = cat.dated(2);
  const auto b = cat.dated(1);
  // The larger size is stored first, so ascending order in the result cannot come from insertion
  // order.
  cat.thumb(a, 1024, "a/big.webp", 1024, 768);
  cat.thumb(a, 256, "a/b.webp", 256, 192);
  auto page = timeline::page(*cat.pool, cat.root, timeline::PageKind::timeline, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  const auto ida = *Uuid::parse(a);
  // The page has two assets but one entry: an asset without thumbnails is absent from the map, not
  // present with an empty list.
  ASSERT_EQ(page->thumbs.size(), 1u);
  ASSERT_EQ(page->thumbs.at(ida).size(), 2u);
  // The stored path is relative and comes back joined to the library root.
  EXPECT_EQ(page->thumbs.at(ida)[0], (ThumbRow{256, (cat.root / "a" / "b.webp").string(), 256, 192}));
  EXPECT_EQ(page->thumbs.at(ida)[1].size, 1024u);
  EXPECT_FALSE(page->thumbs.contains(*Uuid::parse(b)));
  const auto json = page->to_json();
  EXPECT_EQ(json["thumbs"][a][0].dump(),
            R"({"size":256,"path":")" + (cat.root / "a" / "b.webp").string() + R"(","width":256,"height":192})");
  EXPECT_FALSE(json["thumbs"].contains(b));

  // An empty id list is a success with an empty map, not an error.
  EXPECT_TRUE(page::thumbs::thumbs_for_assets(*cat.pool, cat.root, {})->empty());
}

// The lookup splits long lists instead of failing at the host-parameter limit,
// and a list naming an id twice (in one chunk or two) still yields its rows once.
TEST(ThumbRows, ListsLongerThanTheParameterLimitAreSplit) {
  BrowseCatalog cat;
  const auto a = cat.dated(1);
  cat.thumb(a, 256, "t/a.webp");
  std::vector<Uuid> ids;
  // 40'000 ids are more than SQLite's usual limit of 32766 parameters for one statement.
  for (int i = 0; i < 40'000; ++i) ids.push_back(Uuid::new_v4());
  // Two copies stand next to each other and one far off near the end, so repeats are met both
  // close together and wide apart.
  ids[5] = *Uuid::parse(a);
  ids[6] = *Uuid::parse(a);
  ids[39'000] = *Uuid::parse(a);
  auto map = page::thumbs::thumbs_for_assets(*cat.pool, cat.root, ids);
  ASSERT_TRUE(map) << map.error().display();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->second.size(), 1u);
}

// Lists of several chunks, looked up side by side, give every asset's rows once,
// sorted by size, whatever chunk the asset fell in.
TEST(ThumbRows, ChunksLookedUpSideBySideGiveEveryAssetsRows) {
  BrowseCatalog cat;
  std::map<Uuid, std::vector<ThumbRow>> expected;
  std::vector<Uuid> ids;
  // Assets get one, two or three sizes by i % 3. For i = 2 the loop stores 512, 256 and 128 in
  // that order.
  for (int i = 0; i < 1'300; ++i) {
    const auto id = cat.dated(i);
    ids.push_back(*Uuid::parse(id));
    for (int k = i % 3; k >= 0; --k) {  // sizes inserted largest first
      const std::int64_t size = 128 << k;
      const std::string path = "t/" + id + "." + std::to_string(size) + ".webp";
      cat.thumb(id, size, path, size, size / 2);
      // Inserting at the front turns largest first into smallest first, the order the lookup has
      // to return.
      expected[ids.back()].insert(expected[ids.back()].begin(),
                                  ThumbRow{static_cast<std::uint32_t>(size), (cat.root / path).string(),
                                           static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size / 2)});
    }
  }
  for (int i = 0; i < 300; ++i) ids.push_back(Uuid::new_v4());  // without rows
  // Puts the ids without rows first and the assets in the opposite order to their insertion, so
  // the result cannot lean on either order.
  std::reverse(ids.begin(), ids.end());
  auto map = page::thumbs::thumbs_for_assets(*cat.pool, cat.root, ids);
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, expected);
}

// Every catalog connection admits the same number of host parameters, whatever
// the SQLite build allows.
TEST(ThumbRows, CatalogConnectionsPinTheParameterLimit) {
  BrowseCatalog cat;
  auto conn = cat.pool->acquire();
  ASSERT_TRUE(conn);
  // Naming parameter N makes SQLite reserve N of them, so the limit can be tried without binding a
  // value.
  EXPECT_TRUE((*conn)->prepare_uncached("SELECT ?" + std::to_string(library::db::kMaxHostParameters)));
  auto over = (*conn)->prepare_uncached("SELECT ?" + std::to_string(library::db::kMaxHostParameters + 1));
  ASSERT_FALSE(over);
  // Checks SQLite's own message, so a statement refused for some other reason does not pass.
  EXPECT_NE(over.error().display().find("variable number must be between"), std::string::npos) << over.error().display();
}

TEST(AssetView, AllFieldsTrashMissingAndExif) {
  BrowseCatalog cat;
  auto r = cat.row();
  r.kind = "live-photo";
  r.original_path = "2024/2024-05/IMG_0001.JPG";
  r.filename = "IMG_0001.JPG";
  // Width, height and size hold numbers outside their range and have to read as null, as in the
  // grid rows; a favourite of 2 reads as true.
  r.width = -1;
  r.height = 4294967296;
  r.size_bytes = -5;
  r.favorite = 2;
  r.capture_time = 42;
  r.imported_at = 99;
  // The asset is both trashed and missing and must still load, with both times shown, although the
  // timeline would leave it out.
  r.deleted_at = 100;
  r.missing_since = 101;
  r.mime_type = "image/jpeg";
  const auto id = cat.add(r);
  testing::run_sql(*cat.pool, "UPDATE assets SET latitude = 47.5, longitude = 19.25, place = 'Pest'");
  cat.thumb(id, 256, "t.webp");
  auto v = asset_view::load(cat.root, *cat.pool, *Uuid::parse(id));
  // The outer result tells whether the read worked, the inner one whether the asset exists.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->to_json().dump(),
            R"({"id":")" + id + R"(","kind":"live_photo","original_path":")" +
                (cat.root / "2024" / "2024-05" / "IMG_0001.JPG").string() +
                R"(","filename":"IMG_0001.JPG","mime_type":"image/jpeg","size_bytes":null,"width":null,"height":null,)"
                R"("duration_ms":null,"capture_time_unix_ms":42,"orientation":null,"favorite":true,"rating":null,)"
                R"("latitude":47.5,"longitude":19.25,"place":"Pest","imported_at_unix_ms":99,"deleted_at_unix_ms":100,)"
                R"("has_thumbs":true,"has_edits":false,"missing_since_unix_ms":101,"web_view_decodes":true,"exif":{}})");

  struct ExifCase {
    const char* stored;
    const char* seen;
  };
  // Just a JSON object is passed through. An array or text that does not parse reads as an empty
  // object, and the view still loads.
  const ExifCase exif_cases[] = {{R"({"Make":"X","Model":"Y"})", R"({"Make":"X","Model":"Y"})"},
                                 {"[1,2]", "{}"},
                                 {"not json", "{}"}};
  for (const auto& e : exif_cases) {
    // Removes the row of the case before, so each read sees its own value.
    testing::run_sql(*cat.pool, "DELETE FROM exif");
    testing::exec_sql(*cat.pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)", {id, std::string(e.stored)});
    auto seen = asset_view::load(cat.root, *cat.pool, *Uuid::parse(id));
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->exif.dump(), e.seen) << e.stored;
  }
  // An unknown id is a successful read with nothing in it, not an error.
  auto none = asset_view::load(cat.root, *cat.pool, Uuid::new_v4());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vornelic::query
