// The offline world map built with the program: found beside it, opened only
// with the digest and size the build pinned, giving way to a downloaded pack,
// and answering the world's tiles and styles with no tile server.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/bundled_basemap.h"
#include "app/commands/map.h"
#include "app/map_state.h"
#include "core/download/model_store.h"
#include "tests/support/map_pack.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::ScopedEnv;
using vornelic::testing::TempDir;

// Where the build puts the pack: beside vornelic-app.
const fs::path kBuilt = fs::path(VORNELIC_BUILD_DIR) / "app" / kBundledPackFileName;

struct Home {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  // Nothing listens there: what the pack lacks is unavailable at once.
  ScopedEnv tiles{"VORNELIC_MAP_TILES_URL", "http://127.0.0.1:9"};
};

TEST(BundledBasemap, TheBuiltPackIsFoundBesideTheProgramAndDrawsTheWorldOffline) {
  if (kBundledPackSha256.empty()) GTEST_SKIP() << "built without the interface: no bundled pack";
  ASSERT_TRUE(fs::is_regular_file(kBuilt)) << kBuilt;
  EXPECT_EQ(fs::file_size(kBuilt), kBundledPackSize);
  EXPECT_EQ(model_store::file_sha256(kBuilt).value_or(""), kBundledPackSha256);

  Home h;
  ScopedEnv dir{kBundledPackDirVariable, kBuilt.parent_path().c_str()};
  MapState map = MapState::create(kDefaultTileBaseUrl);
  EXPECT_EQ(map.bundled_pack_file(), kBuilt);
  auto cache = map.cache();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)->pack_path(), kBuilt);
  // Every zoom the pack holds, from the whole world to its deepest level, and
  // the styles that name them.
  for (const char* path : {"styles/positron", "styles/dark", "planet", "planet/2026-10/0/0/0.pbf",
                           "planet/2026-10/5/17/11.pbf", "planet/2026-10/5/31/31.pbf"}) {
    auto content = commands::map_resource_content(map, path);
    EXPECT_TRUE(content.has_value() && !content->empty()) << path << ": " << (content ? "" : content.error().message);
  }
  EXPECT_FALSE(commands::map_resource_content(map, "planet/2026-10/6/0/0.pbf").has_value())
      << "deeper than the pack is built";
  // Settings still offer the fuller download: the bundled pack is not it.
  auto status = commands::map_storage_status_json(map);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["pack_installed"], false);
}

TEST(BundledBasemap, OnlyThePinnedPackIsOpenedAndADownloadedOneComesFirst) {
  if (kBundledPackSha256.empty()) GTEST_SKIP() << "built without the interface: no bundled pack";
  const std::string bytes = testing::read_text(kBuilt);
  struct Case {
    const char* name;
    std::string content;
    bool attached;
  };
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"the built bytes", bytes, true},
      {"one bit changed", flipped, false},
      {"cut short", bytes.substr(0, bytes.size() - 4096), false},
      {"a larger file", bytes + std::string(4096, '\0'), false},
  };
  for (const auto& c : cases) {
    Home h;
    TempDir beside;
    testing::write_text(beside / kBundledPackFileName, c.content);
    ScopedEnv dir{kBundledPackDirVariable, beside.path().c_str()};
    MapState map = MapState::create(kDefaultTileBaseUrl);
    auto cache = map.cache();
    ASSERT_TRUE(cache.has_value()) << c.name;
    EXPECT_EQ((*cache)->has_pack(), c.attached) << c.name;
  }

  // A downloaded pack is the fuller one: it is attached, not the bundled one.
  Home h;
  ScopedEnv dir{kBundledPackDirVariable, kBuilt.parent_path().c_str()};
  fs::create_directories(h.dir / "data/vornelic/map");
  testing::write_map_pack(h.dir / "data/vornelic/map" / kPackFileName, {{"styles/positron", R"({"version":8})"}});
  MapState map = MapState::create(kDefaultTileBaseUrl);
  auto cache = map.cache();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)->pack_path(), map.pack_file());
  EXPECT_EQ(commands::map_storage_status_json(map).value()["pack_installed"], true);
}

}  // namespace
}  // namespace vornelic::app
