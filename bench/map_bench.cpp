// The map's figures: albums_geo_points over a large catalog (time and reply
// size), and map_resource from the basemap pack and from the resource cache.
//
//   map_bench [--assets N] [--geotagged G] [--tiles T] [--runs R] [--pack FILE]
//
// Defaults: 1,000,000 assets of which 300,000 geotagged; 4,000 tiles; 2,000
// resource requests per source. --pack reads tiles from a real pack (the test
// basemap, say) instead of generated ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/commands/map.h"
#include "app/map_state.h"
#include "core/download/model_catalogue.h"
#include "core/library/db/transaction.h"
#include "core/library/initialize.h"
#include "core/library/migrate.h"
#include "core/map/gzip.h"
#include "core/map/store.h"
#include "core/query/geo.h"
#include "core/util/uuid.h"

using namespace vornelic;
using Steady = std::chrono::steady_clock;
namespace db = library::db;

namespace {

// Builds a throwaway catalog and a tile pack in a temporary folder, then times two kinds of read
// over them: the full geo points query with its JSON reply, and single resource fetches through an
// app::MapState. The fetches run twice over one list of request paths, first with the pack moved
// into the map folder, then with the same rows put into a second state's cache. One generator with
// a fixed seed feeds the contents, the coordinates and the request order, so moving a stage
// changes what the later ones draw. A failed check exits before the cleanup at the end of main and
// leaves the folder on disk.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "map_bench: %s\n", why.c_str());
  std::exit(1);
}

// Works for results whose error has a message member. Where the error offers display() instead,
// the callers test the result themselves and pass that text to die.
template <typename R>
void check(const R& r) {
  if (!r) die("failed: " + std::string(r.error().message));
}

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

struct Figures {
  double median = 0, p95 = 0, max = 0;
};
// Sorts its own copy, so the caller's samples keep their order. At least one sample is needed,
// since both size() - 1 and back() rely on it.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Nearest rank: adding 0.5 before the cast rounds to the closest index. For the 7 geo runs the
  // median is index 3 (3.0 + 0.5, cut to 3) and p95 is index 6 (5.7 + 0.5, cut to 6), so there p95
  // equals the slowest run.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95), v.back()};
}

// Vector-tile-like content: repeated structure with varying coordinates, so it
// compresses about as well as real tiles do.
std::string tile_content(std::mt19937_64& rng, std::size_t size) {
  std::string out;
  // A pass adds 27 bytes, 11 fixed and 16 random ones below 96, so the loop may overshoot by up to
  // 26; the resize then cuts the last record to the exact size.
  while (out.size() < size) {
    // The literal is split because a hex escape takes in all the hex digits that follow: in one
    // piece, the c of countries would become part of the escape.
    out += "\x1a\x0c" "countries";
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(rng() % 96));
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long assets = 1'000'000, geotagged = 300'000;
  int tiles = 4000, runs = 2000;
  std::filesystem::path real_pack;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--assets") == 0) assets = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--geotagged") == 0) geotagged = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--tiles") == 0) tiles = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pack") == 0) real_pack = argv[i + 1];
    else die(std::string("unknown argument ") + argv[i]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "map-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards tmpl
  // holds the name of the new folder.
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const std::filesystem::path folder = tmpl;
  std::mt19937_64 rng(11);

  // ---- albums_geo_points ----
  {
    auto pool = db::Pool::open(library::initialize::catalog_pool_options(folder / "catalog.db"));
    check(pool);
    if (auto m = library::migrate::migrate(**pool); !m) die(m.error().display());
    auto t = Steady::now();
    {
      auto conn = (*pool)->acquire();
      check(conn);
      // One transaction holds all the inserts, so the fill pays for a single commit instead of one
      // per asset.
      auto tx = db::Transaction::immediate(**conn);
      check(tx);
      // Every n-th asset geotagged, spread over the catalog like real imports.
      const double step = geotagged > 0 ? static_cast<double>(assets) / static_cast<double>(geotagged) : 0;
      // Kept fractional so that the ratio need not be whole. With the defaults step is 3.33, and
      // assets 0, 3, 6 and 10 get coordinates as next_geo moves through 0, 3.33, 6.67 and 10:
      // about three in ten.
      double next_geo = 0;
      for (long i = 0; i < assets; ++i) {
        auto st = (*conn)->prepare(
            "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, capture_time, "
            "latitude, longitude) VALUES (?1, 'photo', ?2, ?3, ?2, 0, ?4, ?5, ?6)");
        check(st);
        std::vector<std::uint8_t> hash(32);
        for (auto& b : hash) b = static_cast<std::uint8_t>(rng());
        st->bind(1, Uuid::new_v4().to_string()).bind(2, "p/" + std::to_string(i) + ".jpg").bind_blob(3, hash);
        st->bind(4, static_cast<std::int64_t>(1'104'537'600'000 + static_cast<std::int64_t>(rng() % 630'000'000'000)));
        if (geotagged > 0 && i >= static_cast<long>(next_geo)) {
          next_geo += step;
          // Latitudes run from -60 to just under 70 and longitudes from -180 to just under 180, in
          // steps of 0.0001 degree.
          st->bind(5, -60.0 + static_cast<double>(rng() % 1'300'000) / 10'000.0);
          st->bind(6, -180.0 + static_cast<double>(rng() % 3'600'000) / 10'000.0);
        } else {
          st->bind_null(5).bind_null(6);
        }
        check(st->run());
      }
      check(tx->commit());
    }
    std::printf("filled %ld assets (%ld geotagged) in %.1f s\n", assets, geotagged, ms_since(t) / 1000);
    std::vector<double> times;
    std::size_t reply_bytes = 0, points = 0;
    // A sample covers the query and the serialising of its reply together. The size and the point
    // count are simply those of the last round, as the catalog no longer changes.
    for (int r = 0; r < 7; ++r) {
      auto t0 = Steady::now();
      auto got = query::geo::geo_points(**pool);
      if (!got) die(got.error().display());
      std::string reply = query::geo::geo_points_json(*got).dump();
      times.push_back(ms_since(t0));
      reply_bytes = reply.size();
      points = got->size();
    }
    auto f = figures(times);
    std::printf("albums_geo_points: %zu points, reply %.1f MB (%zu bytes), median %.0f ms, p95 %.0f ms\n", points,
                static_cast<double>(reply_bytes) / 1e6, reply_bytes, f.median, f.p95);
  }

  // ---- map_resource ----
  const std::filesystem::path pack = folder / "pack.sqlite";
  std::vector<std::string> paths;
  if (!real_pack.empty()) {
    // Works on a copy because the pack is later renamed and finally deleted with the folder; the
    // file named on the command line stays where it is.
    std::filesystem::copy_file(real_pack, pack);
    auto pool = map::open_store(pack, false);
    check(pool);
    auto conn = (*pool)->acquire();
    check(conn);
    auto st = (*conn)->prepare("SELECT key FROM resources WHERE key LIKE 'planet/%/%/%'");
    check(st);
    while (st->step().value_or(false)) {
      std::string key = st->column_text(0);
      // Stored keys have no version part but request paths do: substr(7) drops "planet/", so
      // planet/6/3/1.pbf is requested as planet/v1/6/3/1.pbf.
      paths.push_back("planet/v1/" + key.substr(7));
    }
  } else {
    auto pool = map::open_store(pack, true);
    check(pool);
    auto conn = (*pool)->acquire();
    check(conn);
    check((*conn)->exec("CREATE TABLE resources (key TEXT PRIMARY KEY, data BLOB NOT NULL, size INTEGER NOT NULL, "
                        "stored_at INTEGER NOT NULL, used_at INTEGER NOT NULL)"));
    auto tx = db::Transaction::immediate(**conn);
    check(tx);
    for (int i = 0; i < tiles; ++i) {
      // Fills rows of 64 columns, so tile 130 lands at x 2, y 2. Zoom 6 has 64 rows as well, which
      // leaves room for 4,096 tiles.
      const int z = 6, x = i % 64, y = i / 64;
      std::string key = "planet/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".pbf";
      auto data = map::gzip_compress(tile_content(rng, 20'000 + rng() % 40'000), 9);
      auto st = (*conn)->prepare("INSERT INTO resources VALUES (?1, ?2, ?3, 1, 1)");
      check(st);
      std::vector<std::uint8_t> bytes(data->begin(), data->end());
      check(st->bind(1, key).bind_blob(2, bytes).bind(3, static_cast<std::int64_t>(bytes.size())).run());
      paths.push_back("planet/v1/" + key.substr(7));
    }
    check(tx->commit());
    // In SQLite this folds any write-ahead log back into the main file, so the later rename of
    // that one file carries all the rows. It has to follow the commit, as the mode cannot change
    // inside a transaction.
    check((*conn)->exec("PRAGMA journal_mode = DELETE"));
  }
  // measure picks with rng() % paths.size(), which needs a list that is not empty.
  if (paths.empty()) die("the pack holds no tiles");
  std::printf("pack: %zu tiles, %.1f MB\n", paths.size(), static_cast<double>(std::filesystem::file_size(pack)) / 1e6);

  // Picks paths at random with repeats, and the second call continues the generator, so the two
  // sources see different sequences. The choice of path and the error check stay outside the timed
  // span.
  auto measure = [&](app::MapState& state, const char* what) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      const std::string& path = paths[rng() % paths.size()];
      auto t0 = Steady::now();
      auto content = app::commands::map_resource_content(state, path);
      times.push_back(ms_since(t0));
      if (!content) die(std::string(what) + ": " + content.error().message);
      bytes += content->size();
    }
    auto f = figures(times);
    std::printf("map_resource from %s: %d requests, %.0f KB average, median %.3f ms, p95 %.3f ms, max %.3f ms\n", what,
                runs, static_cast<double>(bytes) / runs / 1000, f.median, f.p95, f.max);
  };

  // From the pack: the pack in place when the cache first opens.
  {
    std::filesystem::create_directories(folder / "map");
    std::filesystem::rename(pack, folder / "map" / app::kPackFileName);
    app::MapState state(folder / "cache-a.sqlite", model_download::ModelSet{folder / "map", {model_catalogue::basemap_pack()}},
                        "http://127.0.0.1:1");
    measure(state, "the pack");
  }
  // From the cache: every tile stored in the cache, no pack.
  {
    app::MapState state(folder / "cache-b.sqlite", model_download::ModelSet{folder / "nomap", {model_catalogue::basemap_pack()}},
                        "http://127.0.0.1:1");
    auto cache = state.cache();
    check(cache);
    auto pool = map::open_store(folder / "map" / app::kPackFileName, false);
    check(pool);
    auto conn = (*pool)->acquire();
    check(conn);
    auto st = (*conn)->prepare("SELECT key, data FROM resources");
    check(st);
    // A single reading of the cache's own clock goes with all the puts, so no tile is handed in as
    // newer than another.
    const std::int64_t now = (*cache)->now();
    while (st->step().value_or(false)) {
      auto blob = st->column_blob(1);
      // The key goes in as the pack stores it, without the v1 part that the request paths carry.
      check((*cache)->put(st->column_text(0), std::string(blob.begin(), blob.end()), now));
    }
    measure(state, "the cache");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
