// Share reader throughput: three devices' folders on the share hold 100,000 ops
// each in segments of 500 (favourites, ratings and trash times of 10,000
// assets, album names and members, person names, settings); a fresh device
// pulls them all.
//
// Then a late join at 1,000,000 assets: a peer's history of one favourite or
// rating per asset plus albums, members, people and settings lies on the share
// in segments; a device that has every asset reads it and writes a catalog
// snapshot (time, file size); a late joiner with the same assets starts from
// that snapshot (copy off the share and checks, then the replace and the
// waiting ops), and another pulls the same history from the segments alone.
// Prints the figures; the last line is "late join ratio: <segment pull time /
// snapshot join time>".
//
// Environment: SYNC_BENCH_JOIN_ONLY=1 runs the late join alone;
// SYNC_BENCH_JOIN_ASSETS=<n> sets its size; SYNC_BENCH_FIXTURE=<dir> keeps the
// late join's share and the two devices' catalogs (assets inserted, before any
// sync) there and takes them from there on later runs (delete it after a
// change of the catalog's schema); SYNC_BENCH_STAMPS=1 prints each stage of
// the start with its CLOCK_MONOTONIC time on stderr, to cut a perf record to
// one stage (perf report --time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "core/oplog/bootstrap.h"
#include "core/oplog/reader.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_writer.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_file.h"

using namespace vornelic;
namespace fs = std::filesystem;

namespace {

constexpr int kDevices = 3;
constexpr int kOpsPerDevice = 100'000;
constexpr int kAssets = 10'000;
constexpr int kPerSegment = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

hash::ContentHash asset_hash(int i) { return hash::ContentHash::of_bytes("asset " + std::to_string(i)); }

oplog::Op op_of(const Uuid& device, std::uint64_t wall, int i, const std::vector<Uuid>& albums,
                const std::vector<Uuid>& people) {
  using namespace oplog;
  const Hlc hlc{wall, static_cast<std::uint32_t>(i % 7), device};
  const int asset = (i * 7919) % kAssets;
  switch (i % 8) {
    case 0:
    case 1: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::favorite(i % 3 == 0)};
    case 2: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::rating(static_cast<std::uint32_t>(i % 6))};
    case 3: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::deleted_at(std::nullopt)};
    case 4: return Op{hlc, EntityKey::album(albums[i % albums.size()]), OpValue::album_name("album " + std::to_string(i))};
    case 5:
      return Op{hlc, EntityKey::member(albums[i % albums.size()], asset_hash(asset)), OpValue::member_present(true)};
    case 6: return Op{hlc, EntityKey::person(people[i % people.size()]), OpValue::person_name("P" + std::to_string(i))};
    default:
      return Op{hlc, EntityKey::setting("bench." + std::to_string(i % 50)), OpValue::setting(json::Value(i))};
  }
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int join_assets() {
  const char* v = std::getenv("SYNC_BENCH_JOIN_ASSETS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1'000'000;
}
const int kJoinAssets = join_assets();

// A library device of its own: local folder, host, open library.
struct BenchDevice {
  library::DeviceContext context;
  Host host{&context};
  library::Library& lib() { return *host.current; }
};

std::unique_ptr<BenchDevice> open_device(const fs::path& local, const fs::path& root) {
  auto context = library::DeviceContext::create(local, "bench");
  if (!context) die(context.error().display());
  auto d = std::unique_ptr<BenchDevice>(new BenchDevice{std::move(*context)});
  if (fs::exists(root / ".vornelic/library.json")) {
    if (auto opened = library::library_boot::library_open_at(root, d->host); !opened) die(opened.error());
  } else if (auto created = library::library_boot::create_library(root, d->host); !created) {
    die(created.error());
  }
  return d;
}

void insert_assets(library::Library& lib, int count) {
  auto conn = *lib.pool->acquire();
  // Setting up only: the triggers' statement journals and a million rows' pages
  // kept in memory.
  if (!conn->exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -262144")) die("pragma");
  auto tx = *library::db::Transaction::immediate(*conn);
  for (int i = 0; i < count; ++i) {
    auto st = conn->prepare(
        "INSERT INTO assets (id, kind, original_path, original_hash, filename, capture_time, imported_at) "
        "VALUES (?1, 'photo', ?2, ?3, ?2, ?4, 0)");
    const std::string name = "j" + std::to_string(i) + ".jpg";
    if (!st || !st->bind(1, Uuid::new_v4().to_string())
                    .bind(2, name)
                    .bind_blob(3, asset_hash(i).bytes)
                    .bind(4, static_cast<std::int64_t>(1'600'000'000'000 + static_cast<std::int64_t>(i) * 60'000))
                    .run())
      die("insert asset");
  }
  if (!tx.commit()) die("commit");
  if (!conn->exec("PRAGMA temp_store = DEFAULT; PRAGMA cache_size = -2000")) die("pragma");
}

// One op per asset (favourite or rating), then album names, members, person
// names and settings, as one peer's segments.
std::uint64_t write_history(const fs::path& root, const Uuid& peer) {
  using namespace oplog;
  const std::string rel = library::device_sync_relative(peer);
  std::vector<Uuid> albums, people;
  for (int i = 0; i < 200; ++i) albums.push_back(Uuid::new_v4());
  for (int i = 0; i < 200; ++i) people.push_back(Uuid::new_v4());
  std::string content;
  std::uint64_t seq = 0, ops = 0;
  auto add = [&](const Op& op) {
    auto line = op.to_json();
    if (!line) die(line.error().display());
    content += *line;
    content += '\n';
    if (++ops % kPerSegment == 0) {
      if (auto w = share_file::write_new(root, rel, writer::segment_name(++seq), content); !w) die(w.error().display());
      content.clear();
    }
  };
  std::uint64_t wall = 1'750'000'000'000ull;
  for (int i = 0; i < kJoinAssets; ++i) {
    const Hlc hlc{wall++, 0, peer};
    if (i % 2 == 0) add(Op{hlc, EntityKey::asset(asset_hash(i)), OpValue::favorite(true)});
    else add(Op{hlc, EntityKey::asset(asset_hash(i)), OpValue::rating(static_cast<std::uint32_t>(i % 6))});
  }
  for (int i = 0; i < 20'000; ++i) {
    const Hlc hlc{wall++, 0, peer};
    switch (i % 4) {
      case 0: add(Op{hlc, EntityKey::album(albums[i % albums.size()]), OpValue::album_name("album " + std::to_string(i))}); break;
      case 1: add(Op{hlc, EntityKey::member(albums[i % albums.size()], asset_hash(i * 37 % kJoinAssets)), OpValue::member_present(true)}); break;
      case 2: add(Op{hlc, EntityKey::person(people[i % people.size()]), OpValue::person_name("P" + std::to_string(i))}); break;
      default: add(Op{hlc, EntityKey::setting("bench." + std::to_string(i % 100)), OpValue::setting(json::Value(i))});
    }
  }
  while (ops % kPerSegment != 0) add(Op{Hlc{wall++, 0, peer}, EntityKey::setting("bench.fill"), OpValue::setting(json::Value(1))});
  return ops;
}

// The share with the peer's history and the writer's snapshot, and the local
// folders of the joiner and the puller with their assets inserted. Returns the
// number of ops in the history.
std::uint64_t build_join_fixture(const fs::path& dir) {
  const fs::path root = dir / "lib";
  auto writer_device = open_device(dir / "writer", root);
  library::Library& writer = writer_device->lib();
  auto t = Clock::now();
  insert_assets(writer, kJoinAssets);
  std::printf("late join: %d assets inserted in %.1f s\n", kJoinAssets, since(t));
  const std::uint64_t ops = write_history(root, Uuid::new_v4());
  std::printf("late join: history of %llu ops in %llu segments\n", static_cast<unsigned long long>(ops),
              static_cast<unsigned long long>(ops / kPerSegment));
  t = Clock::now();
  if (auto pulled = oplog::reader::pull(writer); !pulled) die(pulled.error().display());
  std::printf("late join: the writer read the history in %.1f s\n", since(t));

  t = Clock::now();
  auto written = oplog::snapshot_writer::write_snapshot(writer);
  const double write_s = since(t);
  if (!written) die(written.error().display());
  if (written->kind != oplog::snapshot_writer::SnapshotOutcome::Kind::Written) die("no snapshot written");
  const fs::path file = library::snapshots_dir(root) / oplog::snapshot_share::database_name(*written->key);
  std::printf("snapshot write: %.2f s, file: %.1f MB\n", write_s, static_cast<double>(fs::file_size(file)) / 1e6);
  writer_device.reset();
  std::error_code ec;
  fs::remove_all(dir / "writer", ec);
  for (const char* name : {"joiner", "puller"}) {
    auto d = open_device(dir / name, root);
    insert_assets(d->lib(), kJoinAssets);
  }
  return ops;
}

double late_join() {
  const fs::path dir = fs::temp_directory_path() / ("sync_bench-join-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  const fs::path root = dir / "lib";
  std::uint64_t ops = 0;
  const char* kept = std::getenv("SYNC_BENCH_FIXTURE");
  const fs::path fixture = kept != nullptr ? fs::path(kept) / std::to_string(kJoinAssets) : fs::path();
  if (!fixture.empty() && fs::exists(fixture / "ops")) {
    std::ifstream(fixture / "ops") >> ops;
    for (const char* name : {"lib", "joiner", "puller"})
      fs::copy(fixture / name, dir / name, fs::copy_options::recursive);
    std::printf("late join: %d assets, %llu ops, taken from %s\n", kJoinAssets, static_cast<unsigned long long>(ops),
                fixture.c_str());
  } else {
    ops = build_join_fixture(dir);
    if (!fixture.empty()) {
      fs::create_directories(fixture);
      for (const char* name : {"lib", "joiner", "puller"})
        fs::copy(dir / name, fixture / name, fs::copy_options::recursive);
      std::ofstream(fixture / "ops") << ops;
    }
  }

  auto joiner_device = open_device(dir / "joiner", root);
  library::Library& joiner = joiner_device->lib();
  std::vector<std::pair<std::string, Clock::time_point>> stages;
  oplog::bootstrap::StartOptions options;
  options.at_stage = [&](std::string_view stage) {
    stages.emplace_back(std::string(stage), Clock::now());
    if (std::getenv("SYNC_BENCH_STAMPS") != nullptr) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::fprintf(stderr, "stamp %s %ld.%06ld\n", std::string(stage).c_str(), static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000);
    }
  };
  auto t = Clock::now();
  std::optional<bool> started;
  {
    std::lock_guard pulling(joiner.sync.pull_lock);
    auto devices = oplog::reader::list_share_devices(root);
    if (!devices) die(devices.error().display());
    oplog::FirstSegments first;
    for (const auto& d : *devices)
      if (!d.seqs.empty()) first[d.device] = d.seqs.front();
    auto r = oplog::bootstrap::start_from_snapshot(joiner, first, options);
    if (!r) die(r.error().display());
    started = *r;
  }
  const auto returned = Clock::now();
  auto rest = oplog::reader::pull(joiner);  // nothing left after the snapshot's vector
  const double join_s = since(t);
  if (!*started || !rest) die("the joiner did not start from the snapshot");
  auto last = t;
  for (const auto& [name, at] : stages) {
    std::printf("snapshot join stage %s: %.2f s\n", name.c_str(), std::chrono::duration<double>(at - last).count());
    last = at;
  }
  std::printf("snapshot join stage returned: %.2f s\n", std::chrono::duration<double>(returned - last).count());
  std::printf("snapshot join: %.2f s (segments read after it: %llu)\n", join_s,
              static_cast<unsigned long long>(rest->segments));
  joiner_device.reset();

  // The same history from the segments alone: the snapshots folder is out of sight.
  fs::rename(library::snapshots_dir(root), dir / "snapshots-aside");
  auto puller_device = open_device(dir / "puller", root);
  library::Library& puller = puller_device->lib();
  t = Clock::now();
  auto pulled = oplog::reader::pull(puller);
  const double pull_s = since(t);
  if (!pulled || pulled->segments != ops / kPerSegment) die("the segment pull did not read the whole history");
  std::printf("segment pull of the same history: %.2f s\n", pull_s);
  puller_device.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return pull_s / join_s;
}

}  // namespace

int main() {
  if (const char* v = std::getenv("SYNC_BENCH_JOIN_ONLY"); v != nullptr && std::string(v) == "1") {
    std::printf("late join ratio: %.2f\n", late_join());
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("sync_bench-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  auto context = library::DeviceContext::create(dir / "local", "bench");
  if (!context) die(context.error().display());
  Host host(&*context);
  const fs::path root = dir / "lib";
  if (auto created = library::library_boot::create_library(root, host); !created) die(created.error());
  library::Library& lib = *host.current;

  // The fresh device has the assets (imported from the library folder) but none
  // of the other devices' decisions.
  {
    auto conn = *lib.pool->acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    for (int i = 0; i < kAssets; ++i) {
      auto st = conn->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
          "VALUES (?1, 'photo', ?2, ?3, ?2, 0)");
      const std::string name = std::to_string(i) + ".jpg";
      if (!st || !st->bind(1, Uuid::new_v4().to_string()).bind(2, name).bind_blob(3, asset_hash(i).bytes).run())
        die("insert asset");
    }
    if (!tx.commit()) die("commit");
  }

  std::vector<Uuid> albums, people;
  for (int i = 0; i < 40; ++i) albums.push_back(Uuid::new_v4());
  for (int i = 0; i < 40; ++i) people.push_back(Uuid::new_v4());
  std::uint64_t bytes = 0;
  for (int d = 0; d < kDevices; ++d) {
    const Uuid device = Uuid::new_v4();
    const std::string rel = library::device_sync_relative(device);
    std::string content;
    std::uint64_t seq = 0;
    for (int i = 0; i < kOpsPerDevice; ++i) {
      auto line = op_of(device, 1'750'000'000'000ull + static_cast<std::uint64_t>(i) * 3 + d, i, albums, people).to_json();
      if (!line) die(line.error().display());
      content += *line;
      content += '\n';
      if ((i + 1) % kPerSegment == 0) {
        if (auto w = oplog::share_file::write_new(root, rel, oplog::writer::segment_name(++seq), content); !w)
          die(w.error().display());
        bytes += content.size();
        content.clear();
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto pulled = oplog::reader::pull(lib);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!pulled) die(pulled.error().display());
  const std::uint64_t ops = static_cast<std::uint64_t>(kDevices) * kOpsPerDevice;
  std::printf("devices: %d, ops: %llu, segments: %llu, share bytes: %llu\n", kDevices,
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(pulled->segments),
              static_cast<unsigned long long>(bytes));
  std::printf("applied: %llu, superseded: %llu, waiting: %llu, undecodable lines: %llu\n",
              static_cast<unsigned long long>(pulled->applied), static_cast<unsigned long long>(pulled->superseded),
              static_cast<unsigned long long>(pulled->waiting),
              static_cast<unsigned long long>(pulled->undecodable_lines));
  std::printf("pull: %.2f s\n", seconds);
  std::printf("pull ops/s: %.0f\n", static_cast<double>(ops) / seconds);
  host.current.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (pulled->segments != ops / kPerSegment) return 1;
  const double ratio = late_join();
  std::printf("late join ratio: %.2f\n", ratio);
  return 0;
}
