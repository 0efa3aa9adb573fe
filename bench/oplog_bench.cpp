// Op-log throughput: journal 100,000 local decisions, flush them to segment files,
// then read and apply those 100,000 ops into a second catalog.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/db/pool.h"
#include "core/library/db/transaction.h"
#include "core/library/initialize.h"
#include "core/library/migrate.h"
#include "core/library/paths.h"
#include "core/oplog/apply.h"
#include "core/oplog/journal.h"
#include "core/oplog/writer.h"
#include "core/util/file_io.h"

using namespace vornelic;
namespace fs = std::filesystem;

namespace {

// Takes one device's favourite decisions through three timed stages: recording them in a first
// catalog, flushing its outbox to segment files, and replaying those files into a second catalog.
// Each stage consumes what the one before it left, so their order is fixed. The segment files are
// the only way the decisions travel between the catalogs. Filling either catalog with assets is
// not timed.
constexpr int kOps = 100'000;
// kOps has to be a multiple of this: the journal loop takes a full batch of ids from each start,
// and a remainder would run past the end of the list. Here that makes 100 calls.
constexpr int kPerCall = 1'000;

// Gives milliseconds since the Unix epoch for the op stamps. The stages are timed with
// steady_clock instead, which changes to the system time do not disturb.
struct WallClock final : library::Clock {
  std::uint64_t now_ms() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oplog_bench: %s\n", what.c_str());
  std::exit(1);
}

// Migrates before returning, so callers can insert into the tables at once.
std::shared_ptr<library::db::Pool> catalog(const fs::path& file) {
  auto pool = library::db::Pool::open(library::initialize::catalog_pool_options(file));
  if (!pool) die(pool.error().display());
  if (auto m = library::migrate::migrate(**pool); !m) die(m.error().display());
  return *pool;
}

// Returns the ids in insertion order. They are new on each call, while the hash depends on the
// index alone, so two catalogs filled this way share their hashes but not their asset ids.
std::vector<Uuid> insert_assets(library::db::Pool& pool) {
  std::vector<Uuid> ids;
  auto conn = *pool.acquire();
  auto tx = *library::db::Transaction::immediate(*conn);
  for (int i = 0; i < kOps; ++i) {
    Uuid id = Uuid::new_v4();
    auto h = hash::ContentHash::of_bytes("asset " + std::to_string(i));
    auto st = conn->prepare(
        "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
        "VALUES (?1, 'photo', ?2, ?3, ?2, 0)");
    std::string name = std::to_string(i) + ".jpg";
    if (!st || !st->bind(1, id.to_string()).bind(2, name).bind_blob(3, h.bytes).run()) die("insert asset");
    ids.push_back(id);
  }
  if (!tx.commit()) die("commit assets");
  return ids;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("oplog_bench-" + Uuid::new_v4().to_string());
  fs::path root = dir / "library";
  fs::create_directories(root / ".vornelic");
  WallClock clock;
  Uuid device = Uuid::new_v4();
  oplog::StampContext ctx{clock, device};

  auto a = catalog(dir / "a.db");
  auto ids = insert_assets(*a);

  // 1. Journal: favourite on 1,000 assets per call, each asset its own clocked op.
  auto t0 = std::chrono::steady_clock::now();
  for (int at = 0; at < kOps; at += kPerCall) {
    oplog::AssetFieldChange change{oplog::OpValue::favorite(true),
                                   std::vector<Uuid>(ids.begin() + at, ids.begin() + at + kPerCall), 0};
    if (auto r = oplog::journal::record_asset_ops(*a, ctx, change); !r) die(r.error().display());
  }
  double journal_s = seconds_since(t0);

  // 2. Flush into 500-op segment files.
  std::mutex flush_lock;
  t0 = std::chrono::steady_clock::now();
  auto flushed = oplog::writer::flush_outbox({*a, root, device, flush_lock});
  if (!flushed) die(flushed.error().display());
  double flush_s = seconds_since(t0);

  // 3. Apply into a second catalog that has the same assets: read each segment,
  // decode every line and apply it in one transaction per segment.
  auto b = catalog(dir / "b.db");
  insert_assets(*b);
  // Root and device must be those given to the flush, or the listing would look in another folder.
  // The listing takes the folder relative to root, the reads below the joined path.
  auto seg_dir = library::device_sync_dir(root, device);
  auto seqs = oplog::writer::list_segment_seqs(root, library::device_sync_relative(device));
  if (!seqs) die("list segments");
  std::uint64_t applied = 0;
  t0 = std::chrono::steady_clock::now();
  {
  auto conn = *b->acquire();
  for (auto seq : *seqs) {
    auto content = util::read_file(seg_dir / oplog::writer::segment_name(seq));
    if (!content) die("read segment");
    auto tx = *library::db::Transaction::immediate(*conn);
    // Starts from zero for each segment, so adding it to the total after the commit counts no op
    // twice.
    oplog::ApplyStats stats;
    // A view into content, which therefore has to stay alive and unchanged until the line loop
    // ends.
    std::string_view rest = *content;
    while (!rest.empty()) {
      // Relies on each op ending in a newline, the last one included. The parser gets the text
      // before it, and remove_prefix drops the newline as well, so rest is empty after the last
      // op.
      auto nl = rest.find('\n');
      auto op = oplog::Op::from_json(rest.substr(0, nl));
      if (!op) die(op.error());
      if (auto r = oplog::apply::apply_op(*conn, *op, stats); !r) die(r.error().display());
      rest.remove_prefix(nl + 1);
    }
    if (!tx.commit()) die("commit segment");
    applied += stats.applied;
  }
  }
  double apply_s = seconds_since(t0);

  std::printf("journal  %d local decisions (%d per call): %.2f s, %.0f ops/s\n", kOps, kPerCall, journal_s,
              kOps / journal_s);
  std::printf("flush    %llu ops into %llu segment files: %.2f s, %.0f ops/s\n",
              static_cast<unsigned long long>(flushed->ops), static_cast<unsigned long long>(flushed->segments),
              flush_s, flushed->ops / flush_s);
  // The rate is based on the ops that apply_op counted as applied, not on the lines read.
  std::printf("apply    %llu remote ops (decode + gate + write, one transaction per file): %.2f s, %.0f ops/s\n",
              static_cast<unsigned long long>(applied), apply_s, applied / apply_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
