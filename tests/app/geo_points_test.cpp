// albums_geo_points through the dispatcher, on a library made by library_create
// in a temp home.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/bridge_message.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"

namespace vornelic::app {
namespace {

// Errors come as a plain JSON string and are returned without quotes; other values are dumped, so
// a failed check can print whatever arrived.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

using Opt = std::optional<std::string>;

struct GeoLibrary : testing::HomeHarness {
  // Stays null if library_create fails, which is why each test asserts it before calling add or
  // sql, as both dereference it.
  std::shared_ptr<library::Library> lib;
  GeoLibrary() {
    // The device comes first, so that library_create runs with its local files placed in the temp
    // folder.
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  // Coordinates and times are SQL literals, so a test can store a wrong type.
  void add(const std::string& id, Opt capture, Opt lat, Opt lon, Opt deleted = {}) {
    // Values are handed over as strings and nullopt as NULL; SQLite's column affinity turns text
    // like "48.8566" into a number. The id also serves as path and filename, so it must differ for
    // each asset.
    vornelic::testing::exec_sql(*lib->pool,
                                "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                                "capture_time, latitude, longitude, deleted_at) "
                                "VALUES (?1, 'photo', ?1, randomblob(32), ?1, 0, ?2, ?3, ?4, ?5)",
                                {id, capture, lat, lon, deleted});
  }
  void sql(const std::string& text, std::vector<Opt> params) {
    vornelic::testing::exec_sql(*lib->pool, text, std::move(params));
  }
};

// The fixed part has 35 characters and c completes the 36 of a UUID, so c must be a hex digit. As
// only the last character differs, ids sort by it.
std::string id(char c) { return std::string("00000000-0000-4000-8000-00000000000") + c; }

TEST(GeoPoints, NeedsALibraryAndTakesNoArguments) {
  // The plain harness is used because GeoLibrary would already have opened a library.
  testing::HomeHarness h;
  auto reply = h.call("albums_geo_points", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(text_of(reply), "no library is currently open");
}

TEST(GeoPoints, EmptyLibraryAndLibraryWithoutCoordinates) {
  GeoLibrary h;
  ASSERT_TRUE(h.lib);
  auto empty = h.call("albums_geo_points", "{}");
  ASSERT_TRUE(empty.ok) << text_of(empty);
  EXPECT_EQ(empty.value.dump(), "[]");
  // The three rows lack both coordinates, the longitude and the latitude in turn; each is left out
  // without making the reply an error.
  h.add(id('a'), "1000", std::nullopt, std::nullopt);
  h.add(id('b'), "1000", "10.5", std::nullopt);
  h.add(id('c'), "1000", std::nullopt, "20.5");
  auto none = h.call("albums_geo_points", "{}");
  ASSERT_TRUE(none.ok) << text_of(none);
  EXPECT_EQ(none.value.dump(), "[]");
}

TEST(GeoPoints, LiveGeotaggedAssetsNewestFirstThenUndatedByIdAndTrashedLeftOut) {
  GeoLibrary h;
  ASSERT_TRUE(h.lib);
  // Rows go in as e, d, b, a, c and are expected as c, a, b, d, e, so insertion order cannot pass
  // for the right one.
  h.add(id('e'), std::nullopt, "1.25", "2.5");      // undated: after every dated one
  h.add(id('d'), std::nullopt, "-3.0", "4.0");
  h.add(id('b'), "5000", "0.0", "0.0");             // zero is an ordinary value
  h.add(id('a'), "5000", "48.8566", "2.3522");      // same time as b: ascending id
  h.add(id('c'), "9000", "-33.8688", "151.2093");   // newest
  h.add(id('f'), "9500", "10", "20", "123");        // in the trash
  h.add(id('9'), "9600", "7", std::nullopt);        // one coordinate only
  auto reply = h.call("albums_geo_points", "{}");
  ASSERT_TRUE(reply.ok) << text_of(reply);
  // Comparing the dumped text also fixes the key order and the number format: 0.0 and -3.0 must
  // stay floating-point and not turn into 0 and -3.
  EXPECT_EQ(reply.value.dump(),
            R"([{"asset_id":")" + id('c') + R"(","latitude":-33.8688,"longitude":151.2093},)"
            R"({"asset_id":")" + id('a') + R"(","latitude":48.8566,"longitude":2.3522},)"
            R"({"asset_id":")" + id('b') + R"(","latitude":0.0,"longitude":0.0},)"
            R"({"asset_id":")" + id('d') + R"(","latitude":-3.0,"longitude":4.0},)"
            R"({"asset_id":")" + id('e') + R"(","latitude":1.25,"longitude":2.5}])");

  // Restored from the trash, the asset is on the map again.
  h.sql("UPDATE assets SET deleted_at = NULL WHERE id = ?1", {id('f')});
  auto restored = h.call("albums_geo_points", "{}");
  ASSERT_TRUE(restored.ok) << text_of(restored);
  // Five rows were listed before and f makes six; the row with a single coordinate is still
  // missing.
  ASSERT_EQ(restored.value.size(), 6u);
  // Its time of 9500 is later than the 9000 of c, so it takes the first place.
  EXPECT_EQ(restored.value[0].at("asset_id"), id('f'));
}

TEST(GeoPoints, UnreadableRowsFailTheWholeReply) {
  struct Case {
    const char* name;
    std::string id;
    Opt lat;
    std::string reply_prefix;
  };
  // Only the start of each message is compared, since the rest of a database error is the
  // database's own wording.
  const Case cases[] = {
      {"id is not a UUID", "not-a-uuid", "1.0", "io error at : assets.id is not a UUID"},
      {"latitude stored as text", id('2'), "'north'", "database error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, so the bad row of one cannot cause the failure of the next.
    GeoLibrary h;
    ASSERT_TRUE(h.lib);
    // A readable row beside the bad one shows that the command gives no partial list.
    h.add(id('1'), "1000", "1.0", "2.0");
    // The latitude is put into the statement as an SQL literal, quotes included. Text such as
    // 'north' cannot be converted to a number, so it is stored as text and fails when read.
    h.sql("INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, latitude, longitude) "
          "VALUES (?1, 'photo', ?1, randomblob(32), ?1, 0, " + *c.lat + ", 3.0)",
          {c.id});
    auto reply = h.call("albums_geo_points", "{}");
    EXPECT_FALSE(reply.ok);
    // rfind with position 0 can only match at the start, so a result of 0 means the reply begins
    // with the prefix.
    EXPECT_EQ(text_of(reply).rfind(c.reply_prefix, 0), 0u) << text_of(reply);
  }
}

}  // namespace
}  // namespace vornelic::app
