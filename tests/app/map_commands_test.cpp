// The map commands through the dispatcher, in a temp home with a local tile
// server: storage status, resources as bytes, errors as {code, message}, clearing.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "core/map/gzip.h"
#include "tests/app/fake_shell.h"
#include "tests/support/http_server.h"
#include "tests/support/map_pack.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

using vornelic::testing::HttpAnswer;
using vornelic::testing::HttpRequest;
using vornelic::testing::HttpServer;
using vornelic::testing::ScopedEnv;
using vornelic::testing::TempDir;

const std::string kStyle = R"({"version":8,"name":"light"})";

struct MapHarness {
  HttpServer server{[](const HttpRequest& r) {
    if (r.path == "/styles/positron") return HttpAnswer{200, kStyle};
    return HttpAnswer{404, ""};
  }};
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv tiles{"VORNELIC_MAP_TILES_URL", (server.base_url() + "/").c_str()};
  LibraryState state{AppConfig{}, dir / "config/config.json"};
  BootState boot;
  VideoProxyBuilds video;
  MapState map = MapState::create(kDefaultTileBaseUrl);
  testing::FakeShell shell;
  std::shared_ptr<testing::FakeView> view = std::make_shared<testing::FakeView>();
  Services services{state, boot, video, map, shell};

  Reply call(std::string name, std::string_view json_text = "{}") {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), Payload(Json::parse(json_text)), view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future.get();
  }
  std::string bytes(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_binary());
    if (!r.value.is_binary()) return {};
    const auto& b = r.value.get_binary();
    return std::string(b.begin(), b.end());
  }
};

TEST(MapCommands, AFreshSystemReportsNoPackAndAnEmptyCache) {
  MapHarness h;
  EXPECT_EQ(h.map.cache_file(), h.dir / "cache" / "vornelic" / "map-cache.sqlite");
  EXPECT_EQ(h.map.pack_file(), h.dir / "data" / "vornelic" / "map" / "world-basemap.sqlite");
  EXPECT_EQ(h.map.upstream_base(), h.server.base_url() + "/");
  auto status = h.call("map_storage_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value.dump(),
            R"({"pack_installed":false,"pack_size_bytes":62689280,"cache_bytes":0,"cache_capacity_bytes":256000000})");
  EXPECT_TRUE(std::filesystem::is_regular_file(h.map.cache_file()));
}

TEST(MapCommands, ResourcesAreBytesAndFailuresCarryTheirCode) {
  MapHarness h;
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "styles/positron"})")), kStyle);
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"path": "../x"})", R"({"code":"invalid_path","message":"invalid map resource path: parent segment"})"},
      {R"({"path": "a%2fb"})",
       R"({"code":"invalid_path","message":"invalid map resource path: control character or percent-escape"})"},
      {R"({"path": "styles/dark"})",
       R"({"code":"unavailable","message":"map resource styles/dark is not available offline"})"},
  };
  for (const auto& c : cases) {
    auto reply = h.call("map_resource", c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value.dump(), c.error) << c.args;
  }
  auto no_path = h.call("map_resource", "{}");
  EXPECT_FALSE(no_path.ok);
  EXPECT_TRUE(no_path.value.is_string());  // the argument reader's own text
}

TEST(MapCommands, APackInPlaceAtTheFirstCommandIsAttachedAndClearingKeepsIt) {
  MapHarness h;
  std::filesystem::create_directories(h.map.pack_file().parent_path());
  vornelic::testing::write_map_pack(h.map.pack_file(), {{"planet/2/1/1.pbf", "pack tile"}});
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "planet/v1/2/1/1.pbf"})")), "pack tile");
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "styles/positron"})")), kStyle);
  auto status = h.call("map_storage_status");
  EXPECT_TRUE(status.value["pack_installed"].get<bool>());
  EXPECT_GT(status.value["cache_bytes"].get<std::uint64_t>(), 0u);
  auto cleared = h.call("map_cache_clear");
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(cleared.value.dump(),
            R"({"pack_installed":true,"pack_size_bytes":62689280,"cache_bytes":0,"cache_capacity_bytes":256000000})");
}

TEST(MapCommands, ACacheThatCannotOpenFailsEveryCommandUntilItCan) {
  MapHarness h;
  std::filesystem::create_directories(h.map.cache_file());  // a folder where the file goes
  for (const char* command : {"map_storage_status", "map_cache_clear"}) {
    auto reply = h.call(command);
    ASSERT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value["code"], "storage") << command;
  }
  EXPECT_EQ(h.call("map_resource", R"({"path": "styles/positron"})").value["code"], "storage");
  std::filesystem::remove(h.map.cache_file());
  EXPECT_TRUE(h.call("map_storage_status").ok);
}

}  // namespace
}  // namespace vornelic::app
