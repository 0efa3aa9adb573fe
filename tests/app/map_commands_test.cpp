// The map commands through the dispatcher, in a temp home with a local tile
// server: storage status, resources as bytes, errors as {code, message}, clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "core/map/gzip.h"
#include "tests/app/fake_shell.h"
#include "tests/support/digest.h"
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
using vornelic::testing::sha256_hex;

// Served by the tile server as styles/positron and stored in the pack as styles/dark.
const std::string kStyle = R"({"version":8,"name":"light"})";

// What the model server holds at the pack's path.
enum class PackKind { good, not_sqlite, stalls };

// The pack is built in a temp folder that goes away on return, so its content is handed back as a
// string. The not_sqlite kind is 40,000 letters that no database reader accepts; the stalls kind
// gets a valid pack, since only its delivery differs.
std::string pack_bytes(PackKind kind) {
  if (kind == PackKind::not_sqlite) return std::string(40'000, 'p');
  TempDir dir;
  vornelic::testing::write_map_pack(dir / "p.sqlite", {{"planet/1/0/0.pbf", "pack tile"}, {"styles/dark", kStyle}});
  return vornelic::testing::read_text(dir / "p.sqlite");
}

// Member order matters here, because members are initialised as declared: pack is filled before
// its digest and size go into the environment, the server runs before its address does, and all
// the variables are set before MapState::create. Services comes last, as it is built from the
// members above it.
struct MapHarness {
  PackKind kind;
  std::string pack;
  std::atomic<int> pack_requests{0};
  // One server plays both tile server and model server. No tile path is answered, so a tile that a
  // test receives can only have come from a pack.
  HttpServer server{[this](const HttpRequest& r) {
    if (r.path == "/styles/positron") return HttpAnswer{200, kStyle};
    if (r.path == "/map/world-basemap-2026.10/world-basemap.sqlite") {
      ++pack_requests;
      HttpAnswer a{200, pack, "application/octet-stream"};
      if (kind == PackKind::stalls) {
        // The full length is announced but at most the first 1000 bytes are sent. The empty writes
        // after that keep the connection open and end the loop once write reports failure, so the
        // download can finish only by being stopped.
        a.announced_length = pack.size();
        a.stream = [this](const vornelic::testing::BodyWriter& write) {
          if (!write(std::string_view(pack).substr(0, 1000))) return;
          while (write("")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
      }
      return a;
    }
    return HttpAnswer{404, ""};
  }};
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv tiles{"VORNELIC_MAP_TILES_URL", (server.base_url() + "/").c_str()};
  ScopedEnv models{"VORNELIC_MODELS_URL", server.base_url().c_str()};
  // Digest and size are taken from the bytes really served, so even the not_sqlite pack matches
  // them and its download fails at opening, not at the check.
  ScopedEnv pack_sha{"VORNELIC_MAP_PACK_SHA256", sha256_hex(pack).c_str()};
  ScopedEnv pack_size{"VORNELIC_MAP_PACK_SIZE", std::to_string(pack.size()).c_str()};
  LibraryState state{AppConfig{}, dir / "config/config.json"};
  BootState boot;
  VideoProxyBuilds video;
  // The default address passed here gives way to the tiles variable set above, which the first
  // test confirms through upstream_base.
  MapState map = MapState::create(kDefaultTileBaseUrl);
  testing::FakeShell shell;
  std::shared_ptr<testing::FakeView> view = std::make_shared<testing::FakeView>();
  Services services{state, boot, video, map, shell};

  explicit MapHarness(PackKind k = PackKind::good) : kind(k), pack(pack_bytes(k)) {}

  std::future<Reply> start(std::string name, std::string_view json_text = "{}") {
    // The promise is shared with the reply callback because the answer may arrive after this
    // function has returned. It takes one value: a second reply to the same command would throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), Payload(Json::parse(json_text)), view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future;
  }
  Reply call(std::string name, std::string_view json_text = "{}") { return start(std::move(name), json_text).get(); }
  std::string bytes(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_binary());
    // get_binary throws on a value of another type, so a wrong reply is recorded as a failure
    // above and read as empty here.
    if (!r.value.is_binary()) return {};
    const auto& b = r.value.get_binary();
    return std::string(b.begin(), b.end());
  }
  // The download's events as the page received them, progress left out.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // The channel is ignored, so the events of two downloads in one test follow each other in a
    // single list.
    for (const auto& [channel, message] : view->copy()) {
      std::string text = message.dump();
      if (text.find("\"progress\"") == std::string::npos) out.push_back(text);
    }
    return out;
  }
};

TEST(MapCommands, AFreshSystemReportsNoPackAndAnEmptyCache) {
  MapHarness h;
  // Both paths follow from the XDG variables of the harness, which keeps the test out of the real
  // home.
  EXPECT_EQ(h.map.cache_file(), h.dir / "cache" / "vornelic" / "map-cache.sqlite");
  EXPECT_EQ(h.map.pack_file(), h.dir / "data" / "vornelic" / "map" / "world-basemap.sqlite");
  EXPECT_EQ(h.map.upstream_base(), h.server.base_url() + "/");
  auto status = h.call("map_storage_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["pack_installed"], false);
  EXPECT_EQ(status.value["cache_bytes"], 0);
  EXPECT_EQ(status.value["cache_capacity_bytes"], 256000000);
  // The cache file exists although 0 bytes are reported: the first map command creates it, and the
  // size counts what is stored in it.
  EXPECT_TRUE(std::filesystem::is_regular_file(h.map.cache_file()));
}

TEST(MapCommands, ResourcesAreBytesAndFailuresCarryTheirCode) {
  MapHarness h;
  // No pack is installed, so this style can only come from the tile server.
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "styles/positron"})")), kStyle);
  struct Case {
    const char* args;
    const char* error;
  };
  // The first two paths are refused for their form. The third is well formed, but the server
  // answers 404 for it and no pack is in place, so it ends as unavailable.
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
  // The pack is written after the map state was made but before any command, so it is found only
  // if the lookup waits for the first command.
  vornelic::testing::write_map_pack(h.map.pack_file(), {{"planet/2/1/1.pbf", "pack tile"}});
  // The version segment is dropped for the lookup in the pack: planet/v1/2/1/1.pbf finds the entry
  // planet/2/1/1.pbf.
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "planet/v1/2/1/1.pbf"})")), "pack tile");
  // This style is not in the pack. Fetching it from the server puts something in the cache, which
  // the size check below needs to be above 0.
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "styles/positron"})")), kStyle);
  auto status = h.call("map_storage_status");
  EXPECT_TRUE(status.value["pack_installed"].get<bool>());
  EXPECT_GT(status.value["cache_bytes"].get<std::uint64_t>(), 0u);
  auto cleared = h.call("map_cache_clear");
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_TRUE(cleared.value["pack_installed"].get<bool>());
  EXPECT_EQ(cleared.value["cache_bytes"], 0);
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
  // The folder is empty, so remove succeeds. The next command then works on the same state, which
  // shows that a failed opening is tried again and not remembered.
  std::filesystem::remove(h.map.cache_file());
  EXPECT_TRUE(h.call("map_storage_status").ok);
}

TEST(MapCommands, ADownloadedPackIsAttachedAtOnceAndADownloadAgainOnlyReattaches) {
  MapHarness h;
  // Asking for the status first opens the store without a pack, so the download has to attach its
  // pack to a store already in use.
  ASSERT_FALSE(h.call("map_storage_status").value["pack_installed"].get<bool>());
  auto reply = h.call("map_pack_download", R"({"onEvent": "__CHANNEL__:7"})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  auto status = h.call("map_storage_status").value;
  EXPECT_TRUE(status["pack_installed"].get<bool>());
  EXPECT_EQ(status["pack_size_bytes"], h.pack.size());
  EXPECT_EQ(h.bytes(h.call("map_resource", R"({"path": "planet/v2/1/0/0.pbf"})")), "pack tile");
  EXPECT_EQ(h.events(), (std::vector<std::string>{
                            fmt::format(R"({{"type":"started","files":1,"total_bytes":{}}})", h.pack.size()),
                            R"({"type":"file_done","file":"world-basemap.sqlite","skipped":false})",
                            R"({"type":"finished"})"}));
  ASSERT_TRUE(h.call("map_pack_download", R"({"onEvent": "__CHANNEL__:8"})").ok);
  // The file on disk is accepted without another request. The first download left events 0 to 2,
  // so the second adds its start at 3 and its file_done, marked skipped, at 4.
  EXPECT_EQ(h.pack_requests.load(), 1);
  EXPECT_NE(h.events()[4].find("\"skipped\":true"), std::string::npos) << h.events()[4];
}

TEST(MapCommands, APackThatDoesNotOpenIsReportedAndNotInstalled) {
  // The junk matches the expected digest and size, so this reaches the step that opens the
  // finished file.
  MapHarness h(PackKind::not_sqlite);
  auto reply = h.call("map_pack_download", R"({"onEvent": "__CHANNEL__:7"})");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.dump(),
            R"({"code":"disk","file":"world-basemap.sqlite","message":"the downloaded basemap pack does not open"})");
  EXPECT_FALSE(h.call("map_storage_status").value["pack_installed"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(h.map.pack_file()));  // the file stays
}

TEST(MapCommands, ThePackDownloadHasACancelOfItsOwn) {
  MapHarness h(PackKind::stalls);
  // Started without waiting for the reply, since a stalled download would never return from call.
  auto running = h.start("map_pack_download", R"({"onEvent": "__CHANNEL__:7"})");
  while (h.view->copy().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A cancel of the model downloads is not one of this download.
  ASSERT_TRUE(h.call("job_cancel", R"({"kind": "model_download"})").ok);
  // A timeout is the wanted result: the download is still running 1.5 seconds after the other kind
  // was cancelled.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  ASSERT_TRUE(h.call("job_cancel", R"({"kind": "map_pack_download"})").ok);
  auto reply = running.get();
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.dump(),
            R"({"code":"cancelled","file":"world-basemap.sqlite","message":"the download was cancelled"})");
  // A cancel shows only in the reply; the page gets no failed event for it.
  for (const auto& e : h.events()) EXPECT_EQ(e.find("\"failed\""), std::string::npos) << e;
  // The pack's folder was made but holds nothing, so the partial download was removed too.
  EXPECT_TRUE(std::filesystem::is_empty(h.map.pack_file().parent_path()));
  EXPECT_FALSE(h.call("map_storage_status").value["pack_installed"].get<bool>());
}

}  // namespace
}  // namespace vornelic::app
