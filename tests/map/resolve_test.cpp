// Resolving map resources against a local tile server: the order of sources,
// freshness, the offline back-off, what is stored, and servers that misbehave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/map/gzip.h"
#include "core/map/resolver.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/map_pack.h"
#include "tests/support/temp_dir.h"

namespace vornelic::map {
namespace {

using testing::HttpAnswer;
using testing::HttpRequest;
using testing::HttpServer;
using testing::TempDir;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kStart = 1'800'000'000'000;
const std::string kStyle = R"({"version":8,"sources":{},"layers":[]})";

// Each test builds its own cache file, clock and upstream address here. The cache is declared last
// and so released first, before the clock value and the directory it uses.
struct World {
  TempDir dir;
  // The cache reads this through a lambda that captures this, so a test moves time by changing it,
  // and a World must not be copied or moved while its cache is in use.
  std::atomic<std::int64_t> now{kStart};
  std::shared_ptr<MapCache> cache;

  // The limits are small on purpose: one second for a request and 1 MiB for a body are what the
  // slow and endless answers below run into.
  explicit World(const std::string& base, std::uint64_t capacity = 256'000'000) {
    MapCacheOptions options;
    options.cache_file = dir / "map-cache.sqlite";
    options.upstream_base = base;
    options.capacity_bytes = capacity;
    options.upstream.connect = std::chrono::milliseconds(1000);
    options.upstream.request = std::chrono::milliseconds(1000);
    options.upstream.max_body = 1 << 20;
    options.clock = [this] { return now.load(); };
    cache = MapCache::open(options).value();
  }
  // Takes the value of the parsed path unchecked, so it is for accepted paths; refusals belong to
  // the path tests.
  Result<std::string, MapError> get(std::string_view path) {
    return resolve(*cache, parse_resource_path(path).value());
  }
  // Writes the row straight into the database file of the open cache, which lets a test pick its
  // age. The key is stored as given, so a planet tile would need its short key here.
  void seed_cache(const std::string& key, const std::string& content, std::int64_t stored_at) {
    testing::put_raw_map_row(dir / "map-cache.sqlite", key, gzip_compress(content, 6).value(), stored_at);
  }
};

HttpAnswer ok(std::string body, std::string type = "application/json") { return HttpAnswer{200, std::move(body), std::move(type)}; }

TEST(MapResolve, TilesComeFromThePackFirstAndStylesFromUpstreamFirst) {
  HttpServer server([](const HttpRequest& r) {
    if (r.path == "/styles/dark") return ok(R"({"version":8,"name":"upstream"})");
    return ok("upstream tile", "application/x-protobuf");
  });
  World w(server.base_url());
  // Both sources hold styles/dark with different names, so the answer shows which one was asked
  // first.
  testing::write_map_pack(w.dir / "pack.sqlite",
                          {{"planet/3/4/2.pbf", "pack tile"}, {"styles/dark", R"({"version":8,"name":"pack"})"}});
  ASSERT_TRUE(w.cache->attach_pack(w.dir / "pack.sqlite"));

  // The version segment is dropped for the lookup: planet/20261001/3/4/2.pbf finds the pack row
  // planet/3/4/2.pbf.
  EXPECT_EQ(w.get("planet/20261001/3/4/2.pbf").value(), "pack tile");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(w.get("styles/dark").value(), R"({"version":8,"name":"upstream"})");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("accept-encoding"), "gzip");
  EXPECT_EQ(request.header("user-agent"), "Vornelic/2026.12.0");
  // A tile neither pack nor cache has goes upstream with its version, and is cached under the short key.
  EXPECT_EQ(w.get("planet/v9/3/4/3.pbf").value(), "upstream tile");
  EXPECT_EQ(server.requests().back().path, "/planet/v9/3/4/3.pbf");
  EXPECT_TRUE(w.cache->touch_and_get("planet/3/4/3.pbf", kStart).value());
}

// Font stacks have blanks in their names: the URL carries them percent-encoded,
// the cache key as the path came.
TEST(MapResolve, BytesAURLCannotCarryGoUpstreamPercentEncoded) {
  HttpServer server([](const HttpRequest&) { return ok("glyphs", "application/x-protobuf"); });
  World w(server.base_url());
  // In the second path É is the UTF-8 pair C3 89 and becomes %C3%89. Its literal is split because
  // the c of "crit" would otherwise be read as another hex digit of the escape. The third shows
  // that |, ^, [ and ] go out unchanged while quotes, angle brackets, braces and the backtick are
  // encoded.
  const struct {
    const char* path;
    const char* sent;
  } cases[] = {
      {"fonts/Noto Sans Regular,Noto Sans Bold/0-255.pbf", "/fonts/Noto%20Sans%20Regular,Noto%20Sans%20Bold/0-255.pbf"},
      {"fonts/Sans \xc3\x89" "crit/256-511.pbf", "/fonts/Sans%20%C3%89crit/256-511.pbf"},
      {"sprites/a\"b<c>{d}`e|f^g[h]", "/sprites/a%22b%3Cc%3E%7Bd%7D%60e|f^g[h]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(w.get(c.path).value(), "glyphs");
    EXPECT_EQ(server.requests().back().path, c.sent);
    EXPECT_TRUE(w.cache->touch_and_get(c.path, kStart).value());
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // INT64_MIN is the value while no back-off has been set.
  EXPECT_EQ(w.cache->offline_until(), INT64_MIN);
}

TEST(MapResolve, FreshCopiesAreServedLocallyAndStaleOnesOnlyWhenUpstreamFails) {
  std::atomic<int> status{200};
  HttpServer server([&](const HttpRequest&) { return HttpAnswer{status.load(), "new tile", "application/x-protobuf"}; });
  World w(server.base_url());
  // The limit is 30 days, 2,592,000,000 ms. One millisecond less is fresh; exactly 30 days is
  // already stale and makes the cache ask upstream first.
  w.seed_cache("fonts/a/0-255.pbf", "fresh", kStart - 2'591'999'999);
  w.seed_cache("fonts/b/0-255.pbf", "stale", kStart - 2'592'000'000);

  EXPECT_EQ(w.get("fonts/a/0-255.pbf").value(), "fresh");
  EXPECT_TRUE(server.requests().empty());
  status = 500;
  EXPECT_EQ(w.get("fonts/b/0-255.pbf").value(), "stale");
  EXPECT_EQ(server.requests().size(), 1u);
  status = 200;
  EXPECT_EQ(w.get("fonts/b/0-255.pbf").value(), "new tile");  // a 500 sets no back-off
  EXPECT_EQ(w.get("fonts/b/0-255.pbf").value(), "new tile");  // and now it is fresh
  // The two requests are the one answered with 500 and the one that brought the new tile; the last
  // get was served from the row stored by the one before.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(MapResolve, AnUnansweredServerStopsEveryUpstreamRequestForThirtySeconds) {
  World w("http://127.0.0.1:1");  // nothing listens there
  // 400 days is far past the freshness limit, which shows that a stale row has no age at which it
  // stops serving as a fallback.
  w.seed_cache("styles/positron", kStyle, kStart - 400 * kDay);
  EXPECT_EQ(w.get("styles/positron").value(), kStyle);  // any age, after upstream failed
  // The refused connection sets the end of the back-off, counted from the test clock.
  EXPECT_EQ(w.cache->offline_until(), kStart + 30'000);
  auto missing = w.get("styles/dark");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, MapErrorCode::unavailable);
  EXPECT_EQ(missing.error().message, "map resource styles/dark is not available offline");
  auto tile = w.get("planet/v/1/0/0.pbf");
  // The message names the cache key and not the requested path, so the version segment v is
  // missing from it.
  EXPECT_EQ(tile.error().message, "map resource planet/1/0/0.pbf is not available offline");
}

TEST(MapResolve, TheBackOffSkipsRequestsAndEndsAfterThirtySeconds) {
  std::atomic<bool> slow{true};
  // The first answer comes too late and counts as no answer, which starts the back-off just as a
  // refused connection does.
  HttpServer server([&](const HttpRequest&) {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the 1 s request limit
    return ok(kStyle);
  });
  World w(server.base_url());
  EXPECT_EQ(w.get("styles/dark").error().code, MapErrorCode::unavailable);
  EXPECT_EQ(server.requests().size(), 1u);
  slow = false;
  // At 29,999 ms the back-off still holds and the request count stays at one. One more millisecond
  // reaches the end, which is exclusive, so the next get goes out.
  w.now += 29'999;
  EXPECT_EQ(w.get("styles/dark").error().code, MapErrorCode::unavailable);
  EXPECT_EQ(server.requests().size(), 1u);
  w.now += 1;
  EXPECT_EQ(w.get("styles/dark").value(), kStyle);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(MapResolve, A404ForAStyleFallsBackToTheCacheAndTheNextRequestTriesAgain) {
  HttpServer server([](const HttpRequest&) { return HttpAnswer{404, "no"}; });
  World w(server.base_url());
  // A day-old row would be fresh for a font, but styles ask upstream first, so both gets below
  // reach the server before they use the row.
  w.seed_cache("styles/dark", kStyle, kStart - kDay);
  EXPECT_EQ(w.get("styles/dark").value(), kStyle);
  EXPECT_EQ(w.get("styles/dark").value(), kStyle);
  EXPECT_EQ(server.requests().size(), 2u);
  // A 404 is an answer, so it sets no back-off; otherwise the second get would have skipped the
  // server.
  EXPECT_EQ(w.cache->offline_until(), INT64_MIN);
}

TEST(MapResolve, GzipAnswersAreStoredAsTheyCameOthersCompressed) {
  const std::string tile(5000, 't');
  const std::string gz = gzip_compress(tile, 9).value();
  HttpServer server([&](const HttpRequest& r) {
    HttpAnswer a = ok(r.path.ends_with("gz.pbf") ? gz : tile, "application/x-protobuf");
    // The capitals check that the encoding name is matched without regard to case.
    if (r.path.ends_with("gz.pbf")) a.headers = {{"Content-Encoding", "GZIP"}};
    return a;
  });
  World w(server.base_url());
  EXPECT_EQ(w.get("tiles/gz.pbf").value(), tile);
  EXPECT_EQ(w.get("tiles/plain.pbf").value(), tile);
  // The stored bytes equal the level 9 stream that was sent, so the answer was kept without being
  // packed again.
  EXPECT_EQ(w.cache->touch_and_get("tiles/gz.pbf", kStart).value()->data, gz);
  auto plain = w.cache->touch_and_get("tiles/plain.pbf", kStart).value()->data;
  EXPECT_EQ(gzip_inflate(plain, 1 << 20).value(), tile);
}

TEST(MapResolve, DamagedUpstreamAnswersAreNeitherServedNorStored) {
  HttpServer server([](const HttpRequest& r) {
    // The status is 200 in both cases, so the content decides: a style that is not JSON, and a
    // body that claims gzip but does not inflate.
    if (r.path == "/styles/dark") return ok("<html>captive portal</html>", "text/html");
    HttpAnswer a = ok("plain bytes, not gzip", "application/x-protobuf");
    a.headers = {{"Content-Encoding", "gzip"}};
    return a;
  });
  World w(server.base_url());
  testing::LogCapture log;
  EXPECT_EQ(w.get("styles/dark").error().code, MapErrorCode::unavailable);
  EXPECT_EQ(w.get("tiles/1.pbf").error().code, MapErrorCode::unavailable);
  EXPECT_EQ(log.count("the upstream map resource is damaged"), 2);
  // Zero stored bytes proves that the check comes before the write, as a damaged row would
  // otherwise be served as fresh for 30 days.
  EXPECT_EQ(w.cache->stored_bytes().value(), 0u);
  EXPECT_EQ(w.cache->offline_until(), INT64_MIN);  // the server answered
}

TEST(MapResolve, ACachedRowThatFailsToReadIsFetchedAgain) {
  std::atomic<bool> up{true};
  HttpServer server([&](const HttpRequest&) { return up ? ok("good tile", "application/x-protobuf") : HttpAnswer{503, ""}; });
  World w(server.base_url());
  // A fresh row that is not gzip, and one that is gzip of something that is not JSON.
  testing::put_raw_map_row(w.dir / "map-cache.sqlite", "tiles/1.pbf", "not gzip", kStart - 1);
  w.seed_cache("sprites/x.json", "{truncated", kStart - 1);
  EXPECT_EQ(w.get("tiles/1.pbf").value(), "good tile");
  // The fetched tile has replaced the unreadable row under the same key.
  EXPECT_EQ(gzip_inflate(w.cache->touch_and_get("tiles/1.pbf", kStart).value()->data, 100).value(), "good tile");

  // With upstream answering 503 no source is left, and the error is storage rather than
  // unavailable because a row was found but could not be used.
  up = false;
  auto bad = w.get("sprites/x.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, MapErrorCode::storage);
  EXPECT_TRUE(bad.error().message.starts_with("map resource sprites/x.json is corrupt: ")) << bad.error().message;
  // The useless row is gone rather than failing for a month.
  EXPECT_FALSE(w.cache->touch_and_get("sprites/x.json", kStart).value());
}

TEST(MapResolve, ADamagedPackRowGivesWayToTheOtherSources) {
  HttpServer server([](const HttpRequest&) { return ok("upstream tile", "application/x-protobuf"); });
  World w(server.base_url());
  // The pack is written empty first so that the raw row has a database to go into. That row starts
  // with the gzip magic bytes, so a check of the magic alone would accept it.
  testing::write_map_pack(w.dir / "pack.sqlite", {});
  testing::put_raw_map_row(w.dir / "pack.sqlite", "tiles/1.pbf", "\x1f\x8b not really", 1);
  ASSERT_TRUE(w.cache->attach_pack(w.dir / "pack.sqlite"));
  EXPECT_EQ(w.get("tiles/1.pbf").value(), "upstream tile");
}

TEST(MapResolve, SlowAndEndlessAnswersAreAbandoned) {
  HttpServer server([](const HttpRequest& r) {
    HttpAnswer a = ok("", "application/x-protobuf");
    if (r.path == "/tiles/endless.pbf") {
      a.stream = [](const testing::BodyWriter& write) {
        const std::string chunk(64 * 1024, 'e');
        // The write returns false once the client has hung up, which ends the loop. The 1 MiB
        // limit equals 16 of these chunks, so the 17th goes over it.
        while (write(chunk)) {
        }
      };
    } else {
      a.stream = [](const testing::BodyWriter& write) {  // a trickle that outlasts the limit
        // At 50 ms a byte the whole trickle would take 5 seconds. Bytes keep arriving, so the
        // limit must cover the whole request and not just the wait for the first byte.
        for (int i = 0; i < 100 && write("s"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
    }
    return a;
  });
  World w(server.base_url());
  // The rows are 60 days old so that upstream is asked first. The endless answer has to come
  // before the slow one, whose timeout starts a back-off that would keep any later request from
  // the server.
  w.seed_cache("tiles/endless.pbf", "old endless", kStart - 60 * kDay);
  EXPECT_EQ(w.get("tiles/endless.pbf").value(), "old endless");
  EXPECT_EQ(w.cache->offline_until(), INT64_MIN);  // it answered, endlessly
  w.seed_cache("tiles/slow.pbf", "old slow", kStart - 60 * kDay);
  EXPECT_EQ(w.get("tiles/slow.pbf").value(), "old slow");
  EXPECT_EQ(w.cache->offline_until(), kStart + 30'000);
}

TEST(MapResolve, AResourceLargerThanTheCacheIsServedButNotKept) {
  std::string big;
  std::uint32_t x = 12345;
  // The top byte of a wrapping 32-bit generator gives noise that gzip cannot shrink; a run of
  // equal bytes would pack to less than the 100-byte capacity and be kept.
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  HttpServer server([&](const HttpRequest&) { return ok(big, "application/octet-stream"); });
  World w(server.base_url(), 100);  // its stored form is over 300 bytes
  EXPECT_EQ(w.get("img/big.bin").value(), big);
  EXPECT_FALSE(w.cache->touch_and_get("img/big.bin", kStart).value());
  EXPECT_EQ(w.get("img/big.bin").value(), big);
  // Both gets went upstream, since the first left no row behind.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vornelic::map
