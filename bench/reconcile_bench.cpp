// The unchanged whole-library reconcile next to `find` listing the same tree,
// and the time from a file landing in a watched library to its catalog row.
//
//   build/bench/reconcile_bench [files=100000] [rounds=3]
// Ends with "reconcile ratio: <n>" (reconcile time / find time; goal <= 2).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "core/import/folder_sync.h"
#include "core/scan/changed_folders.h"
#include "bench/run_program.h"
#include "core/import/media.h"
#include "core/import/reconcile.h"
#include "core/library/db/transaction.h"
#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/runtime/runtime.h"
#include "core/scan/folder_watch.h"

namespace {

using namespace vornelic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reconcile_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's rounds in order. The vector must hold at
// least one value. With an even count the upper middle one is taken: four rounds give v[2], the
// third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every failure on the way to the count gives 0, so the landing loop, which polls this, reads a
// failed query as "no row yet" and asks again until its own time limit.
std::int64_t count_rows(library::Library& lib, const std::string& path) {
  auto conn = lib.pool->acquire();
  if (!conn) return 0;
  auto st = (*conn)->prepare("SELECT COUNT(*) FROM assets WHERE original_path = ?1");
  if (!st) return 0;
  st->bind(1, path);
  auto row = st->step();
  return row && *row ? st->column_int64(0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char pattern[] = "/tmp/reconcile-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;
  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die(made.error());
  auto lib = host.current;
  const fs::path root = lib->root;

  // The tree: folders of 100 small files, each row recorded as the file is now.
  {
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    // One transaction around all the inserts, so the set-up pays for a single commit instead of
    // one per file.
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    for (int i = 0; i < files; ++i) {
      // File 12345 becomes y1/f123/12345.jpg: 10,000 files to a y folder, 100 to an f folder. The
      // f numbers run on across the y folders and do not restart.
      const std::string rel = "y" + std::to_string(i / 10'000) + "/f" + std::to_string(i / 100) + "/" +
                              std::to_string(i) + ".jpg";
      const fs::path file = root / rel;
      if (i % 100 == 0) fs::create_directories(file.parent_path());
      const std::string content = "bench " + std::to_string(i);
      // The stream is a temporary, closed at the end of this statement. The bytes are therefore in
      // the file before stat reads its size and time below.
      std::ofstream(file, std::ios::binary) << content;
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) die("stat");
      auto ins = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, capture_time, "
          "size_bytes, file_mtime_ms) VALUES (?1, 'photo', ?2, ?3, ?4, 0, 0, ?5, ?6)");
      if (!ins) die("prepare");
      ins->bind(1, Uuid::new_v4().to_string()).bind(2, rel);
      // The row gets the hash, size and modification time of the very file just written. If one of
      // them drifted from the disk, the file could count as changed and the check in the reconcile
      // lambda would end the run.
      ins->bind_blob(3, hash::ContentHash::of_bytes(content).bytes);
      ins->bind(4, std::to_string(i) + ".jpg").bind(5, static_cast<std::int64_t>(st.st_size));
      ins->bind(6, import::mtime_ms_of(st));
      if (!ins->run()) die("insert");
    }
    if (!tx->commit()) die("commit");
  }

  const import::reconcile::ReconcileContext ctx{lib, thumb_cache::decoder_registry()};
  // Runs with a default ReconcileRun over the whole tree and insists that exactly `files` entries
  // came back unchanged. A run that did more work than comparing would otherwise slip into the
  // timings unnoticed.
  auto reconcile = [&] {
    auto stats = runtime::block_on(import::reconcile::reconcile_tree(ctx, import::reconcile::ReconcileRun{}));
    if (!stats) die(stats.error().display());
    if (stats->unchanged != static_cast<std::uint64_t>(files)) die("the tree was not unchanged");
  };
  // Size and modification time make find stat each file, not just read the folders, which is the
  // work a reconcile has to match. Its time also holds the fork and the program's start.
  auto find = [&] {
    if (!bench::run_program({"find", root.string(), "-printf", "%s %T@ %p\n"})) die("find failed");
  };
  find();  // both measured with a warm cache
  reconcile();
  std::vector<double> ours, theirs;
  // The two sides take turns within a round, so a slow spell on the machine tends to weigh on both
  // and not on one alone.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    reconcile();
    ours.push_back(ms_since(t0));
    auto t1 = Clock::now();
    find();
    theirs.push_back(ms_since(t1));
  }
  std::printf("%d files, %d rounds, warm cache\n", files, rounds);
  std::printf("unchanged full reconcile   median %8.1f ms\n", median(ours));
  std::printf("find -printf '%%s %%T@ %%p' median %8.1f ms\n", median(theirs));

  // Watching: a new picture lands in a folder; the time until its row exists.
  std::string jpeg;
  {
    // Made beside the library folder and not in it, so the watcher started below never sees the
    // template itself.
    const fs::path made = dir / "base.jpg";
    if (!bench::run_program({"convert", "-size", "64x48", "gradient:red-blue", made.string()})) die("convert failed");
    std::ifstream in(made, std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Started only after the timed rounds, whose exact count of unchanged files the landed pictures
  // would upset, and before the first landing, so that its events are not missed.
  auto watcher = scan::FolderWatcher::start(root);
  if (!watcher) die(watcher.error());
  std::atomic<bool> stop{false};
  // The thread borrows root, ctx, watcher and stop by reference, so it has to be joined before any
  // of them goes away.
  std::thread loop([&] {
    while (!stop) {
      // The wait is kept to 200 ms so that an idle loop comes round to the stop flag again soon.
      auto batch = (*watcher)->next(std::chrono::milliseconds(200));
      if (!batch) continue;
      auto outcome = scan::relevant_watch_paths(root, *batch);
      if (outcome.kind == scan::WatchOutcome::Kind::NothingRelevant) continue;
      import::reconcile::ReconcileRun run;
      // The relevant paths become folders and the folders become scopes, so a landing costs a
      // reconcile of the folders it touched and not of the whole tree.
      run.scopes = import::folder_sync::scopes_of(scan::folders_of(root, outcome));
      (void)runtime::block_on(import::reconcile::reconcile_scopes(ctx, std::move(run)));
    }
  });
  std::vector<double> landing;
  // The pictures go to y0/f0 up to y0/f4, one each. Nothing here creates those folders; they exist
  // when the tree was made with more than 400 files.
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "y0/f" + std::to_string(i) + "/landed" + std::to_string(i) + ".jpg";
    auto t0 = Clock::now();
    // The text after the JPEG data gives each picture bytes, and so a content hash, of its own.
    // The clock already runs, so the write counts towards the landing time.
    std::ofstream(root / rel, std::ios::binary) << jpeg << "landed " << i;
    // Polling every 5 ms limits how finely a landing is measured. A picture that gets no row is
    // given up after 30 seconds and enters the figures as about 30,000 ms.
    while (count_rows(*lib, rel) == 0 && ms_since(t0) < 30'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    landing.push_back(ms_since(t0));
    // Keeps the landings apart, so that the events of one picture are less likely to be batched
    // with those of the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // The flag goes first, as join would otherwise wait for a loop that never ends. The join then
  // has to come before the library is released below, since the thread reconciles through it.
  stop = true;
  loop.join();
  std::printf("file landing -> catalog row while watching (debounce %lld ms)   median %8.1f ms   worst %8.1f ms\n",
              static_cast<long long>(scan::kWatchDebounce.count()), median(landing),
              *std::max_element(landing.begin(), landing.end()));

  lib.reset();
  host.current.reset();
  // With an error code a failed clean-up does not throw, and the ratio line below is still
  // printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Medians of the same rounds: 300 ms against 200 ms prints 1.50, and a figure below 1 means the
  // reconcile beat find.
  std::printf("reconcile ratio: %.2f\n", median(ours) / median(theirs));
  return 0;
}
