// The map in the real program, on a real basemap made at build time from
// Natural Earth countries: geotagged photos (GPS tags written with exiftool,
// then imported) drawn over tiles from a local tile server, the viewer opened
// from a marker, the dark style, then the same map from the resource cache
// after the server went away, the basemap-unavailable panel once the cache is
// cleared, leading to the map settings, where the offline pack is downloaded
// and then draws the map with no tile server at all, also after a restart. A
// second test cancels a pack download half-way and refuses a damaged one.
// Screenshots of each step go to <build>/e2e-screenshots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/support/basemap_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kPack = VORNELIC_TEST_BASEMAP;

struct Place {
  const char* name;
  const char* colour;
  double lat, lon;
};

// Three photos around Paris (one cluster from afar), two on one spot in Tokyo
// (a cluster at every zoom), single ones elsewhere.
const Place kPlaces[] = {
    {"paris-centre", "#c0392b", 48.8566, 2.3522}, {"paris-eiffel", "#e67e22", 48.8584, 2.2945},
    {"paris-louvre", "#f1c40f", 48.8606, 2.3376}, {"tokyo-a", "#27ae60", 35.6762, 139.6503},
    {"tokyo-b", "#16a085", 35.6762, 139.6503},    {"new-york", "#2980b9", 40.7128, -74.0060},
    {"sydney", "#8e44ad", -33.8688, 151.2093},     {"cape-town", "#d35400", -33.9249, 18.4241},
    {"rio", "#2c3e50", -22.9068, -43.1729},
};

// The photos, each with its GPS position, and one without any.
std::vector<fs::path> make_photos(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  int i = 0;
  for (const Place& p : kPlaces) {
    const fs::path file = dir / (std::string(p.name) + ".jpg");
    run_capture({"convert", "-size", "640x480", std::string("xc:") + p.colour, "-fill", "white", "-draw",
                 "circle 320,240 320," + std::to_string(300 + 10 * i), file.string()});
    run_capture({"exiftool", "-q", "-overwrite_original",
                 "-DateTimeOriginal=2024:05:" + std::to_string(10 + i) + " 12:00:00",
                 "-GPSLatitude=" + std::to_string(std::abs(p.lat)), std::string("-GPSLatitudeRef=") + (p.lat < 0 ? "S" : "N"),
                 "-GPSLongitude=" + std::to_string(std::abs(p.lon)),
                 std::string("-GPSLongitudeRef=") + (p.lon < 0 ? "W" : "E"), file.string()});
    out.push_back(file);
    ++i;
  }
  const fs::path plain = dir / "no-place.jpg";
  run_capture({"convert", "-size", "640x480", "xc:#7f8c8d", plain.string()});
  out.push_back(plain);
  return out;
}

// Where the program keeps the offline pack it installed.
fs::path pack_file(const E2EHome& f) { return f.data() / "vornelic/map/world-basemap.sqlite"; }

// The pack download asks `host` for the test pack, checked against its own
// digest and size.
struct PackEnv {
  explicit PackEnv(const std::string& host)
      : models{"VORNELIC_MODELS_URL", host.c_str()},
        sha{"VORNELIC_MAP_PACK_SHA256", file_sha256(kPack).c_str()},
        size{"VORNELIC_MAP_PACK_SIZE", std::to_string(fs::file_size(kPack)).c_str()} {}
  ScopedEnv models, sha, size;
};

// An install without the world map that comes with the program: what the map
// does with neither pack.
struct NoBundledPack {
  TempDir empty;
  ScopedEnv dir{"VORNELIC_MAP_BUNDLED_DIR", empty.path().c_str()};
};

// A library made here; the page then shows it as at the next start.
void create_library(DrivenProgram& app, const fs::path& root) {
  auto created = app.invoke("library_create", {{"path", root.string()}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created;
  app.js("location.reload(); return true;");
}

void start_main(DrivenProgram& app) {
  ASSERT_TRUE(app.present("[data-testid=main-ready]")) << app.js("return document.body.innerText;");
  if (app.present("[data-testid=crash-prompt]", seconds(5))) app.click("[data-testid=crash-prompt] button[aria-label]");
}

// The map has drawn its style and every tile it wants, and shows `markers` markers.
bool map_settled(DrivenProgram& app, int markers) {
  return app.until("(() => { const v = document.querySelector('[data-testid=map-view]');"
                   " return v && v.dataset.phase === 'ready' && v.dataset.idle === 'true' && "
                   "Number(v.dataset.markers) === " + std::to_string(markers) + " && "
                   "[...document.querySelectorAll('.photo-pin img')].every(i => i.complete); })()",
                   seconds(40));
}

// The web view's snapshot lags behind a page that draws WebGL on the CPU: the
// frames settle first.
void shot_after_frames(DrivenProgram& app, const std::string& name) {
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  app.shot(name);
}

void open_map(DrivenProgram& app) {
  app.click("[data-nav=map]");
  ASSERT_TRUE(app.present("[data-testid=map-view]"));
}

std::string asset_at(DrivenProgram& app, double lat, double lon) {
  auto points = app.invoke("albums_geo_points", nlohmann::json::object());
  for (const auto& p : points["value"])
    if (std::abs(p["latitude"].get<double>() - lat) < 1e-4 && std::abs(p["longitude"].get<double>() - lon) < 1e-4)
      return p["asset_id"];
  return {};
}

bool any_path(const std::vector<std::string>& paths, const std::string& prefix) {
  for (const auto& p : paths)
    if (p.starts_with(prefix)) return true;
  return false;
}

// A new user offline, with nothing downloaded and no tile server: the world
// map built with the program shows their photos.
TEST(Map, OutOfTheBoxTheBundledWorldMapShowsThePhotosOffline) {
  E2EHome f;
  ScopedEnv tiles_url{"VORNELIC_MAP_TILES_URL", "http://127.0.0.1:9"};
  const auto photos = make_photos(f.dir / "camera");
  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  create_library(app, f.library());
  start_main(app);
  auto imported = import_files(app, photos);
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  open_map(app);
  ASSERT_TRUE(map_settled(app, 6)) << app.js("return document.querySelector('[data-testid=map-view]').outerHTML;");
  EXPECT_FALSE(fs::exists(pack_file(f)));
  shot_after_frames(app, "map-00-bundled-offline");
  // Zoomed in as deep as the bundled pack goes: Paris's photos part on land.
  app.click(".photo-pin[data-count=\"3\"]");
  ASSERT_TRUE(app.until("document.querySelector('.photo-pin[data-count=\"3\"]') === null && "
                        "document.querySelector('[data-testid=map-view]').dataset.idle === 'true'",
                        seconds(20)));
  shot_after_frames(app, "map-00b-bundled-paris");
  // The fuller pack is still offered.
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=map-pack-status]"));
  EXPECT_TRUE(app.until("document.querySelector('[data-testid=map-pack-status]').dataset.installed === 'false'"));
  app.quit();
}

TEST(Map, OnlineThenCacheThenPackOffline) {
  E2EHome f;
  TileServer tiles(kPack);
  const std::string pack_bytes = read_text(kPack);
  std::atomic<int> pack_requests{0};
  HttpServer models([&](const HttpRequest& r) {
    if (r.path != kBasemapPackPath) return HttpAnswer{404, "", "text/plain"};
    ++pack_requests;
    return HttpAnswer{200, pack_bytes, "application/octet-stream"};
  });
  const std::string tiles_base = tiles.base_url();
  ScopedEnv tiles_url{"VORNELIC_MAP_TILES_URL", tiles_base.c_str()};
  PackEnv pack_env(models.base_url());
  NoBundledPack no_bundled;
  const auto photos = make_photos(f.dir / "camera");

  std::string tokyo, new_york;
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    create_library(app, f.library());
    start_main(app);
    auto imported = import_files(app, photos);
    ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
    tokyo = asset_at(app, 35.6762, 139.6503);
    new_york = asset_at(app, 40.7128, -74.0060);
    ASSERT_FALSE(new_york.empty());
    EXPECT_EQ(app.invoke("albums_geo_points", nlohmann::json::object())["value"].size(), 9U);

    // From the tile server: the light style, the tile-set description, tiles.
    // Paris and Tokyo are one marker each from afar: six markers for nine photos.
    open_map(app);
    ASSERT_TRUE(map_settled(app, 6)) << app.js("return document.querySelector('[data-testid=map-view]').outerHTML;");
    shot_after_frames(app, "map-01-online-light");
    const auto asked = tiles.paths();
    EXPECT_TRUE(any_path(asked, "styles/positron"));
    EXPECT_TRUE(any_path(asked, "planet")) << asked.size();
    EXPECT_TRUE(any_path(asked, "planet/2026-10/"));
    EXPECT_EQ(app.js("return document.querySelector('.photo-pin[data-count=\"3\"]') !== null;"), true);

    // A single photo opens in the viewer, its thumbnail first.
    app.click(".photo-pin[data-asset='" + new_york + "']");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer]')?.dataset.asset === '" + new_york + "'"));
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=viewer-name]')?.textContent === 'new-york.jpg'"));
    shot_after_frames(app, "map-02-viewer");
    app.click("[data-testid=viewer-close]");
    ASSERT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));

    // Two photos on one spot stay one marker at every zoom: both open in the viewer.
    app.click(".photo-pin[data-count=\"2\"]");
    ASSERT_TRUE(app.until("!!document.querySelector('[data-testid=viewer]')"));
    EXPECT_TRUE(app.until("document.querySelector('[data-testid=viewer-pos]')?.textContent.trim() === '1 / 2'"))
        << app.js("return document.querySelector('[data-testid=viewer-pos]')?.textContent;");
    app.click("[data-testid=viewer-close]");
    ASSERT_TRUE(app.until("!document.querySelector('[data-testid=viewer]')"));

    // The Paris cluster zooms in until its photos part.
    app.click(".photo-pin[data-count=\"3\"]");
    ASSERT_TRUE(app.until("document.querySelector('.photo-pin[data-count=\"3\"]') === null && "
                          "document.querySelector('[data-testid=map-view]').dataset.idle === 'true'",
                          seconds(20)));
    shot_after_frames(app, "map-03-paris");

    // The dark theme draws the dark style.
    app.click("[data-nav=settings]");
    app.click("[data-theme-mode=dark]");
    ASSERT_TRUE(app.until("document.documentElement.classList.contains('dark')"));
    open_map(app);
    ASSERT_TRUE(map_settled(app, 6));
    shot_after_frames(app, "map-04-online-dark");
    EXPECT_TRUE(any_path(tiles.paths(), "styles/dark"));
    app.click("[data-nav=settings]");
    app.click("[data-theme-mode=light]");

    // What was seen is in the cache.
    ASSERT_TRUE(app.present("[data-testid=map-settings]"));
    ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=map-cache-status]').dataset.bytes) > 0"));
    EXPECT_EQ(app.js("return document.querySelector('[data-testid=map-pack-status]').dataset.installed;"), "false");
    app.js("document.querySelector('[data-testid=map-settings]').scrollIntoView();");
    shot_after_frames(app, "map-05-settings-cached");
    app.quit();
  }

  // The tile server goes away: the map comes from the cache.
  tiles.stop();
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    start_main(app);
    open_map(app);
    ASSERT_TRUE(map_settled(app, 6)) << app.js("return document.querySelector('[data-testid=map-view]').outerHTML;");
    shot_after_frames(app, "map-06-from-cache");

    // Without the cache nothing can draw the map: the panel leads to the map settings.
    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=map-cache-status]')?.dataset.bytes) > 0"));
    app.click("[data-testid=map-cache-clear]");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=map-cache-status]').dataset.bytes === '0'"));
    open_map(app);
    ASSERT_TRUE(app.present("[data-testid=map-unavailable]"));
    shot_after_frames(app, "map-07-unavailable");
    app.click("[data-testid=map-open-settings]");
    ASSERT_TRUE(app.present("[data-testid=map-settings]"));
    ASSERT_TRUE(app.until("(() => { const r = document.querySelector('[data-testid=map-settings]').getBoundingClientRect();"
                          " return r.top >= 0 && r.top < innerHeight; })()"));
    shot_after_frames(app, "map-08-settings-from-panel");

    // The pack, downloaded here, draws the map with no tile server at all.
    app.click("[data-testid=map-pack-download]");
    ASSERT_TRUE(app.present("[data-testid=map-pack-done]")) << app.js("return document.body.innerText;");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=map-pack-status]').dataset.installed === 'true'"));
    EXPECT_EQ(pack_requests.load(), 1);
    EXPECT_EQ(read_text(pack_file(f)), pack_bytes);
    shot_after_frames(app, "map-09-pack-installed");
    open_map(app);
    ASSERT_TRUE(map_settled(app, 6));
    shot_after_frames(app, "map-10-from-pack");
    app.quit();
  }

  // At the next start the pack is found and attached: offline from the first request.
  {
    Program app;
    ASSERT_TRUE(app.started()) << app.error();
    start_main(app);
    open_map(app);
    ASSERT_TRUE(map_settled(app, 6));
    app.click("[data-nav=settings]");
    ASSERT_TRUE(app.until("document.querySelector('[data-testid=map-pack-status]')?.dataset.installed === 'true'"));
    app.quit();
  }
  EXPECT_EQ(pack_requests.load(), 1);
}

TEST(Map, PackDownloadCancelledAndDamaged) {
  E2EHome f;
  const std::string pack_bytes = read_text(kPack);
  std::atomic<int> asked{0};
  // The first download trickles (4 KiB every 100 ms) until the client goes;
  // the second gets bytes that do not match the digest.
  HttpServer models([&](const HttpRequest& r) {
    if (r.path != kBasemapPackPath) return HttpAnswer{404, "", "text/plain"};
    if (++asked == 1) {
      HttpAnswer slow{200, "", "application/octet-stream"};
      slow.announced_length = pack_bytes.size();
      slow.stream = [&](const BodyWriter& write) {
        for (std::size_t at = 0; at < pack_bytes.size(); at += 4096) {
          if (!write(std::string_view(pack_bytes).substr(at, 4096))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      };
      return slow;
    }
    std::string damaged = pack_bytes;
    damaged[damaged.size() / 2] ^= 0x5a;
    return HttpAnswer{200, damaged, "application/octet-stream"};
  });
  ScopedEnv tiles_url{"VORNELIC_MAP_TILES_URL", "http://127.0.0.1:9"};
  PackEnv pack_env(models.base_url());
  NoBundledPack no_bundled;

  Program app;
  ASSERT_TRUE(app.started()) << app.error();
  create_library(app, f.library());
  start_main(app);

  // Nothing anywhere: the panel, then the settings.
  open_map(app);
  ASSERT_TRUE(app.present("[data-testid=map-unavailable]"));
  app.click("[data-testid=map-open-settings]");
  ASSERT_TRUE(app.present("[data-testid=map-pack-download]"));

  // Half-way through, the download is cancelled: nothing is installed.
  app.click("[data-testid=map-pack-download]");
  ASSERT_TRUE(app.until("Number(document.querySelector('[data-testid=map-pack-progress]')?.dataset.percent) >= 5"))
      << app.js("return document.body.innerText;");
  shot_after_frames(app, "map-11-downloading");
  app.click("[data-testid=map-pack-cancel]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=map-pack-failure]')?.dataset.code === 'cancelled'", seconds(20)))
      << app.js("return document.body.innerText;");
  shot_after_frames(app, "map-12-cancelled");
  EXPECT_FALSE(fs::exists(pack_file(f)));

  // A damaged download is refused and not kept.
  app.click("[data-testid=map-pack-download]");
  ASSERT_TRUE(app.until("document.querySelector('[data-testid=map-pack-failure]')?.dataset.code === 'checksum'", seconds(20)))
      << app.js("return document.body.innerText;");
  shot_after_frames(app, "map-13-damaged");
  EXPECT_EQ(app.js("return document.querySelector('[data-testid=map-pack-status]').dataset.installed;"), "false");
  EXPECT_FALSE(fs::exists(pack_file(f)));
  EXPECT_EQ(asked.load(), 2);

  // The map still says where to go.
  open_map(app);
  ASSERT_TRUE(app.present("[data-testid=map-unavailable]"));
  app.quit();
}

}  // namespace
}  // namespace vornelic::testing

