// The vornelic-map URL scheme over a small pack in a temp home (no tile
// server answers): the resource path of a URI, and each answer's status,
// type, body and headers.
#include <gtest/gtest.h>

#include "app/map_scheme.h"
#include "app/map_state.h"
#include "tests/support/map_pack.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

using vornelic::testing::ScopedEnv;
using vornelic::testing::TempDir;

TEST(MapScheme, ResourcePathIsTheDecodedRestOfTheUri) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"vornelic-map://styles/positron", "styles/positron"},
      {"vornelic-map://planet/2026-10/3/4/2.pbf", "planet/2026-10/3/4/2.pbf"},
      {"vornelic-map://fonts/Noto%20Sans%20Bold/0-255.pbf", "fonts/Noto Sans Bold/0-255.pbf"},
      {"vornelic-map://a%3Fb", "a?b"},
      // What does not decode goes on as it is, for the path check to refuse.
      {"vornelic-map://a%2", "a%2"},
      {"vornelic-map://a%00b", "a%00b"},
      {"vornelic-map://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(map_scheme::resource_path(c.uri), c.path) << c.uri;
}

struct SchemeHarness {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  // Nothing listens there: every upstream attempt fails at once.
  ScopedEnv tiles{"VORNELIC_MAP_TILES_URL", "http://127.0.0.1:9"};
  MapState map = make();

  MapState make() {
    std::filesystem::create_directories(dir.path() / "data/vornelic/map");
    testing::write_map_pack(dir.path() / "data/vornelic/map/world-basemap.sqlite",
                            {{"styles/positron", R"({"version":8})"}, {"planet/3/4/2.pbf", std::string("\x1a\x00\x02", 3)}});
    return MapState::create(kDefaultTileBaseUrl);
  }
};

TEST(MapScheme, AnswersFromThePackAndRefusesWithTheErrorObject) {
  SchemeHarness h;
  struct Case {
    const char* uri;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"vornelic-map://styles/positron", 200, "application/json", R"({"version":8})"},
      {"vornelic-map://planet/2026-10/3/4/2.pbf", 200, "application/x-protobuf", std::string("\x1a\x00\x02", 3)},
      {"vornelic-map://styles/dark", 404, "application/json",
       R"({"code":"unavailable","message":"map resource styles/dark is not available offline"})"},
      {"vornelic-map://a/../b", 400, "application/json",
       R"({"code":"invalid_path","message":"invalid map resource path: parent segment"})"},
      {"vornelic-map://styles/%2e%2e/x", 400, "application/json",
       R"({"code":"invalid_path","message":"invalid map resource path: parent segment"})"},
  };
  for (const auto& c : cases) {
    auto r = map_scheme::serve(h.map, c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*") << c.uri;
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store") << c.uri;
  }
  // A NUL or a half escape never reaches the store as a key.
  for (const char* uri : {"vornelic-map://styles%00/positron", "vornelic-map://styles/positron%2"}) {
    auto r = map_scheme::serve(h.map, uri);
    EXPECT_EQ(r.status, 400) << uri;
    EXPECT_NE(r.body.find("\"invalid_path\""), std::string::npos) << r.body;
  }
}

TEST(MapScheme, StatusFollowsTheCode) {
  EXPECT_EQ(map_scheme::status_for_code("invalid_path"), 400);
  EXPECT_EQ(map_scheme::status_for_code("unavailable"), 404);
  EXPECT_EQ(map_scheme::status_for_code("storage"), 500);
}

}  // namespace
}  // namespace vornelic::app
