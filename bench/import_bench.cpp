// Import throughput: 1,000 camera-like 12-MP JPEGs with EXIF (a few distinct
// pictures, each copy made unique by bytes after its end marker) plus some PNG,
// HEIC and MP4 files, imported through the real run into an empty library and
// into one whose catalog already holds 1,000,000 asset rows (written directly,
// as catalog_bench does). Each import runs in a child process of its own, so
// its peak resident size is its own. The practical floor is the same files'
// `cp -r` plus vipsthumbnail on all cores (libvips-tools, scripts/bench-setup).
// Each import also tells how its pool threads spent the time (running, waiting
// for a CPU, without work), and one photo's pool work is timed stage by stage.
//
// Usage: import_bench [fixture folder, default /tmp/vornelic-import-bench] [rows, default 1000000] [full]
// ("full": only the import into the filled library, for profiling it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench/run_program.h"
#include "core/compute/pools.h"
#include "core/exif/parse.h"
#include "core/hash/content_hash.h"
#include "core/import/pool_jobs.h"
#include "core/import/run.h"
#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/library/open.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/resample.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/orientation.h"
#include "core/util/malloc_tuning.h"
#include "core/util/uuid.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornelic;

namespace {

// Fixtures already on disk are kept, so after lowering a count or changing how a file is made,
// empty the fixture folder first; otherwise the old files are still imported.
constexpr int kJpegs = 1000;
// Copy i takes picture i % 8, which gives 125 copies of each. Keep this at 10 or less: the EXIF
// day is written as "1" followed by i, a valid two-digit day just for a one-digit i.
constexpr int kDistinct = 8;
constexpr int kPngs = 20;
constexpr int kHeics = 10;
constexpr int kVideos = 5;

bool run(const std::vector<std::string>& argv) { return bench::run_program(argv, true); }
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Also ends a forked child: its exit status of 1 then makes in_child stop the parent as well.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes just what is missing, so a second run starts quickly. The base pictures lie beside `src`,
// not in it, because `src` as a whole is the import's source.
void make_fixtures(const fs::path& dir) {
  const fs::path src = dir / "src";
  const fs::path bases = dir / "bases";
  fs::create_directories(src);
  fs::create_directories(bases);
  std::vector<std::thread> makers;
  for (int i = 0; i < kDistinct; ++i) {
    const fs::path base = bases / ("base-" + std::to_string(i) + ".jpg");
    if (fs::exists(base)) continue;
    // Captures by value, since `base` and `i` change or end with the loop step while the thread
    // still runs.
    makers.emplace_back([base, i] {
      if (!run({"convert", "-size", "400x300", "-seed", std::to_string(11 + i), "plasma:fractal", "-resize",
                "4000x3000!", "-attenuate", "0.15", "+noise", "Gaussian", "-quality", "85", base.string()}) ||
          !run({"exiftool", "-q", "-overwrite_original", "-Make=Benchcam", "-Model=B" + std::to_string(i),
                "-DateTimeOriginal=2024:0" + std::to_string(1 + i % 9) + ":1" + std::to_string(i) + " 12:00:00",
                "-OffsetTimeOriginal=+02:00", "-Orientation#=" + std::to_string(i % 2 ? 6 : 1), base.string()}))
        die("could not make " + base.string() + " (ImageMagick and exiftool are needed)");
    });
  }
  // The bases must be complete before they are read below, and the process must be back to one
  // thread before in_child forks.
  for (auto& t : makers) t.join();
  std::vector<std::string> base_bytes;
  for (int i = 0; i < kDistinct; ++i) base_bytes.push_back(read_bytes(bases / ("base-" + std::to_string(i) + ".jpg")));
  for (int i = 0; i < kJpegs; ++i) {
    // For example, IMG_9.jpg goes to "2024-01 Trip" (9 % 3 is 0) and holds base 1 (9 % 8) followed
    // by "copy 9". The space in the folder name matters to the xargs call in main.
    const fs::path file = src / ("2024-0" + std::to_string(1 + i % 3) + " Trip") / ("IMG_" + std::to_string(i) + ".jpg");
    if (fs::exists(file)) continue;
    fs::create_directories(file.parent_path());
    write_bytes(file, base_bytes[i % kDistinct] + "copy " + std::to_string(i));
  }
  const fs::path others = src / "others";
  fs::create_directories(others);
  // The first PNG stands for the whole set: when it exists, none of the set is made. It keeps the
  // plain picture, and the others get their number appended.
  if (!fs::exists(others / "p0.png")) {
    run({"convert", "-size", "1600x1200", "plasma:fractal", (others / "p0.png").string()});
    const std::string png = read_bytes(others / "p0.png");
    for (int i = 1; i < kPngs; ++i) write_bytes(others / ("p" + std::to_string(i) + ".png"), png + std::to_string(i));
  }
  // Here too the first file stands for the set. The encoded picture stays in `bases`, and each
  // copy, the first included, gets its number appended, so no two are equal.
  if (!fs::exists(others / "h0.heic")) {
    run({"convert", bases.string() + "/base-0.jpg", "-resize", "2000x1500", (bases / "h.jpg").string()});
    run({"heif-enc", "-q", "60", "-o", (bases / "h.heic").string(), (bases / "h.jpg").string()});
    const std::string heic = read_bytes(bases / "h.heic");
    for (int i = 0; i < kHeics; ++i) write_bytes(others / ("h" + std::to_string(i) + ".heic"), heic + std::to_string(i));
  }
  // Clip i lasts 2 + i seconds, so the five run from 2 to 6 seconds and differ without appended
  // bytes.
  for (int i = 0; i < kVideos; ++i) {
    const fs::path clip = others / ("v" + std::to_string(i) + ".mp4");
    if (fs::exists(clip)) continue;
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(2 + i),
         "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  }
}

// The least host that library creation can work with: it remembers nothing and starts no sync.
// `current` receives the library through set_library, and make_library then takes the pool to fill
// from it.
class BenchHost final : public library::library_boot::LibraryHost {
 public:
  explicit BenchHost(const library::DeviceContext& context) : context_(context) {}
  std::optional<fs::path> remembered_library_root() override { return std::nullopt; }
  std::shared_ptr<library::Library> library() override { return current; }
  void set_library(std::shared_ptr<library::Library> library) override { current = std::move(library); }
  void await_last_flush(std::chrono::milliseconds) override {}
  const library::DeviceContext* device() override { return &context_; }
  Result<void, std::string> remember_library_root(const fs::path&) override { return {}; }
  void start_sync_loop(const std::shared_ptr<library::Library>&) override {}
  void register_asset_scope(const std::string&) override {}
  std::shared_ptr<library::Library> current;

 private:
  // A reference, so the context must outlive the host; make_library declares it first for that.
  const library::DeviceContext& context_;
};

// The device state lives in `local` beside `lib`. make_library deletes, keeps and restores the two
// folders together, so the path here must match the one there.
library::DeviceContext device(const fs::path& dir) {
  auto context = library::DeviceContext::create(dir / "local", "bench");
  if (!context) die(context.error().display());
  return std::move(*context);
}

// Adds rows to the catalog without creating the files they name. The fixed seed repeats hashes,
// times and sizes from one filling to the next; the ids are new each time.
void fill_rows(library::db::Pool& pool, long rows) {
  std::mt19937_64 rng(42);
  auto conn = pool.acquire();
  if (!conn) die(conn.error().display());
  for (long done = 0; done < rows;) {
    // One transaction takes up to 10,000 rows, which avoids a commit per row. The inner loop
    // advances `done` too: 25,000 rows become batches of 10,000, 10,000 and 5,000.
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die(tx.error().display());
    for (long i = 0; i < 10'000 && done < rows; ++i, ++done) {
      // Parameter 6 is used twice: the capture time also serves as the file's modification time.
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time,"
          " imported_at, mime_type, size_bytes, file_mtime_ms, media_type_scan_status)"
          " VALUES (?1, ?2, ?3, ?4, ?5, 4032, 3024, ?6, ?7, ?8, ?9, ?6, 'scanned')");
      if (!st) die(st.error().display());
      std::uint8_t hash[32];
      // Four 64-bit draws fill the 32 bytes, lowest byte first.
      for (int k = 0; k < 32; k += 8) {
        const std::uint64_t r = rng();
        for (int b = 0; b < 8; ++b) hash[k + b] = static_cast<std::uint8_t>(r >> (8 * b));
      }
      // Every tenth row is a video: row 20 is old/20/VID_20.mp4, row 1234 is old/234/OLD_1234.jpg.
      const bool video = done % 10 == 0;
      const std::string name = (video ? "VID_" : "OLD_") + std::to_string(done) + (video ? ".mp4" : ".jpg");
      // Milliseconds since 1970, spread from September 2020 to March 2030. The import time bound
      // below is one day (86,400,000 ms) later.
      const std::int64_t capture = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 300'000'000'000ull);
      auto r = st->bind(1, Uuid::new_v4().to_string())
                   .bind(2, video ? "video" : "photo")
                   .bind(3, "old/" + std::to_string(done % 1000) + "/" + name)
                   .bind_blob(4, hash)
                   .bind(5, name)
                   .bind(6, capture)
                   .bind(7, capture + 86'400'000)
                   .bind(8, video ? "video/mp4" : "image/jpeg")
                   .bind(9, static_cast<std::int64_t>(1'000'000 + rng() % 9'000'000))
                   .run();
      if (!r) die(r.error().display());
    }
    if (auto c = tx->commit(); !c) die(c.error().display());
  }
}

// Figures of one import. They travel from the child as one line of text, except peak_rss_kb, which
// the parent gets from wait4.
struct Outcome {
  double seconds = 0;
  std::uint64_t photos = 0, videos = 0, failed = 0;
  long peak_rss_kb = 0;
  std::size_t background_threads = 0;
  // Sampled peaks of the resident set's parts: anonymous memory (heap, stacks)
  // and file pages, of which the catalog's memory map is one.
  long peak_anon_kb = 0, peak_file_kb = 0, catalog_map_kb = 0, opened_map_kb = 0;
  // CPU time since the pool threads began, read once after the import, whereas the two figures
  // below are differences between a reading before and one after it.
  double pool_cpu_seconds = 0;
  // Of the pool threads' time during the import: running, runnable but
  // waiting for a CPU (other load), and the rest, waiting for work.
  double pool_run_seconds = 0, pool_wait_seconds = 0;
};

// The key includes its colon. atol skips the blanks after it and stops at the unit, so "RssAnon:
// 5120 kB" gives 5120; a missing key gives 0.
long status_kb(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
}

// The resident kB of the mappings of files whose name holds `needle`.
long mapped_kb(const char* needle) {
  std::ifstream in("/proc/self/smaps");
  long total = 0;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header line starts with a hex address range and has its first space before its
    // first colon. Attribute lines such as "AnonHugePages:" may also start with a hex digit but
    // fail the other tests. `inside` then holds until the next header.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' '))
      inside = line.find(needle) != std::string::npos;
    else if (inside && line.rfind("Rss:", 0) == 0)
      total += std::atol(line.c_str() + 4);
  }
  return total;
}

// CPU seconds the background pool's threads have used so far: the decode, fit
// and encode work whose threads the pool sizing fixes.
double background_cpu_seconds() {
  double ticks = 0;
  // Lists living threads only: the time of a thread that has ended is gone, so this must be read
  // while the pool still exists.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The pool's threads are found by name. If their prefix changes, this function and the next
    // one return zero without an error.
    if (!name.starts_with("vornelic-bg")) continue;
    std::ifstream stat(task.path() / "stat");
    const std::string text(std::istreambuf_iterator<char>(stat), {});
    // The thread name stands in parentheses and may itself hold spaces or brackets, so counting
    // starts after the last one. Skipping ") " makes the first word read field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  // Converts clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds the background pool's threads have run and have waited runnable
// for a CPU so far, from the scheduler's own accounting.
std::pair<double, double> background_sched_seconds() {
  double run_ns = 0, wait_ns = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("vornelic-bg")) continue;
    std::ifstream stat(task.path() / "schedstat");
    double run = 0, wait = 0;
    // The first two numbers are nanoseconds spent running and nanoseconds spent waiting on a run
    // queue. A thread whose file does not yield both adds nothing.
    if (stat >> run >> wait) run_ns += run, wait_ns += wait;
  }
  return {run_ns / 1e9, wait_ns / 1e9};
}

// Samples /proc/self/status every 20 ms until stopped.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  // Must be called before the sampler is destroyed, because destroying a joinable std::thread ends
  // the program. The last sample comes after the join, so the peaks need no lock and can be read
  // freely afterwards.
  void finish() {
    stop_ = true;
    thread_.join();
    sample();
  }
  long anon_kb = 0, file_kb = 0;

 private:
  void sample() {
    std::ifstream in("/proc/self/status");
    const std::string status(std::istreambuf_iterator<char>(in), {});
    // Each part keeps its own peak. The two may come from different moments, so their sum can
    // exceed the process's peak resident size.
    anon_kb = std::max(anon_kb, status_kb(status, "RssAnon:"));
    file_kb = std::max(file_kb, status_kb(status, "RssFile:") + status_kb(status, "RssShmem:"));
  }
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are initialised in this order, and the thread uses the peaks
  // and `stop_` as soon as it starts.
  std::thread thread_;
};

// Runs `body` in a child process; its exit status must be 0.
template <typename Body>
struct rusage in_child(Body body) {
  // Text still in the buffer would be copied by the fork and printed by both processes.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the forking thread exists in the child, so the body itself must open the library and
    // start whatever threads it needs.
    body();
    // _exit runs no exit handlers and flushes no streams, so the child's output would be lost
    // without this.
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // A child killed by a signal counts as failed too, not just one that exits with another status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed");
  return usage;
}

// A fresh library with `rows` old asset rows, made in a child of its own so
// that the import's child starts from an opened library only.
void make_library(const fs::path& dir, long rows) {
  fs::remove_all(dir / "lib");
  fs::remove_all(dir / "local");
  // The library just written or copied goes to the disk before the import starts:
  // otherwise the import's own flushes queue behind hundreds of MB of the bench's.
  struct Synced {
    // Being a destructor, this covers both the early return with a kept library and the normal
    // end.
    ~Synced() { ::sync(); }
  } synced;
  // A filled library is kept beside the fixtures: writing the rows takes minutes.
  const fs::path kept = dir / ("library-" + std::to_string(rows));
  // The kept library is chosen by its row count alone. After a change to fill_rows or to the
  // catalog's layout, delete this folder, or the old rows are used again.
  if (rows > 0 && fs::exists(kept / "done")) {
    if (!run({"cp", "-a", (kept / "lib").string(), (kept / "local").string(), dir.string()})) die("cp -a failed");
    return;
  }
  in_child([&] {
    auto context = device(dir);
    BenchHost host(context);
    auto created = library::library_boot::create_library(dir / "lib", host);
    if (!created) die(created.error());
    if (rows > 0) fill_rows(*host.current->pool, rows);
  });
  if (rows > 0) {
    fs::remove_all(kept);
    fs::create_directories(kept);
    // The marker is written last and only after a successful copy, so an interrupted or failed
    // copy is rebuilt next time instead of reused.
    if (run({"cp", "-a", (dir / "lib").string(), (dir / "local").string(), kept.string()}))
      write_bytes(kept / "done", "");
  }
}

// Opens the library made by make_library in a child, times the import there and passes the figures
// back through a pipe. The parent reads only after the child has ended, so the text must fit in
// the pipe's buffer; one short line does.
Outcome import_in_child(const fs::path& dir, const fs::path& src) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) die("pipe");
  const struct rusage usage = in_child([&] {
    ::close(pipe_fd[0]);
    util::keep_large_buffers_mapped();  // as the program's main does
    auto context = device(dir);
    auto library = library::open::open_library(dir / "lib", context, nullptr);
    if (!library) die(library.error().display());
    // Taken before the import, so the report can show how much of the catalog's map the import
    // itself brought into memory.
    const long opened_catalog_kb = mapped_kb("catalog.db");
    compute::set_performance_mode(compute::PerformanceMode::full);
    auto queue = std::make_shared<import::EventQueue>(import::kEventQueueCapacity);
    // A failed file spoils the figures: the first few say why.
    int shown_failures = 0;
    import::Forwarder forwarder(queue, [&shown_failures](const import::ImportEvent& e) {
      if (e.kind == import::ImportEvent::Kind::FileFailed && shown_failures++ < 3)
        std::fprintf(stderr, "import_bench: %s failed: %s\n", e.path.c_str(), e.error.c_str());
    });
    import::RunRequest request;
    request.sources = {src};
    request.cancel = compute::make_cancel_flag();
    request.events = queue;
    request.importer_offset_minutes = 60;
    asio::io_context io;
    RssSampler sampler;
    const auto sched_before = background_sched_seconds();
    const auto start = Clock::now();
    // Nothing runs until io.run(), which drives the coroutine on this thread and returns once no
    // work is left. The future is then ready, and get() would rethrow an exception from the
    // import.
    auto future = asio::co_spawn(io, import::run_import(*library, std::move(request)), asio::use_future);
    io.run();
    auto stats = future.get();
    // The clock is read before the sampler is stopped, since its join can wait for a 20 ms sleep.
    const double s = seconds_since(start);
    sampler.finish();
    const double pool_cpu = background_cpu_seconds();
    const auto sched_after = background_sched_seconds();
    const long catalog_kb = mapped_kb("catalog.db");
    forwarder.finish();
    if (!stats) die(stats.error().display());
    // Twelve numbers separated by spaces. Their order must match the sscanf below: the catalog's
    // map at the end comes before the one at opening.
    const std::string line = std::to_string(s) + " " + std::to_string(stats->imported_photos) + " " +
                             std::to_string(stats->imported_videos) + " " + std::to_string(stats->failed) + " " +
                             std::to_string(compute::pools_snapshot().background_threads) + " " +
                             std::to_string(sampler.anon_kb) + " " + std::to_string(sampler.file_kb) + " " +
                             std::to_string(catalog_kb) + " " + std::to_string(opened_catalog_kb) + " " +
                             std::to_string(pool_cpu) + " " + std::to_string(sched_after.first - sched_before.first) +
                             " " + std::to_string(sched_after.second - sched_before.second) + "\n";
    (void)!::write(pipe_fd[1], line.data(), line.size());
    ::close(pipe_fd[1]);
  });
  ::close(pipe_fd[1]);
  std::string text;
  char buf[256];
  // Reads to the end of the pipe. That end comes only because the parent has closed its own
  // writing side above.
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fd[0]);
  Outcome out;
  if (std::sscanf(text.c_str(), "%lf %lu %lu %lu %zu %ld %ld %ld %ld %lf %lf %lf", &out.seconds, &out.photos,
                  &out.videos, &out.failed, &out.background_threads, &out.peak_anon_kb, &out.peak_file_kb,
                  &out.catalog_map_kb, &out.opened_map_kb, &out.pool_cpu_seconds, &out.pool_run_seconds,
                  &out.pool_wait_seconds) != 12)
    die("no figures from the import child");
  out.peak_rss_kb = usage.ru_maxrss;
  return out;
}

void report(const std::string& label, const Outcome& o) {
  std::printf("%-40s %8.2f s  %7.1f photos/s  %lu photos %lu videos %lu failed  peak RSS %ld MB\n", label.c_str(),
              o.seconds, o.photos / o.seconds, o.photos, o.videos, o.failed, o.peak_rss_kb / 1024);
  std::printf("%-40s peak anonymous %ld MB, peak file-backed %ld MB (catalog map resident: %ld MB once open, %ld MB "
              "at the end)\n",
              "", o.peak_anon_kb / 1024, o.peak_file_kb / 1024, o.opened_map_kb / 1024, o.catalog_map_kb / 1024);
  // For example, 60 CPU seconds over 1,200 files are 50 ms per file, and 8 threads could then
  // finish at most 160 files per second.
  const double per_file_ms = 1000.0 * o.pool_cpu_seconds / static_cast<double>(o.photos + o.videos);
  std::printf("%-40s background pool CPU %.1f s, %.1f ms per file: at most %.0f files/s on its %zu threads\n", "",
              o.pool_cpu_seconds, per_file_ms, 1000.0 * static_cast<double>(o.background_threads) / per_file_ms,
              o.background_threads);
  // Thread-seconds available: 8 threads over 10 s give 80. With 60 running and 4 waiting for a
  // CPU, the shares are 75 %, 5 % and 20 % without work. The scheduler readings bracket the timed
  // span, so their sum may slightly exceed it; hence the clamp to zero.
  const double span = o.seconds * static_cast<double>(o.background_threads);
  std::printf("%-40s pool threads' time: %.0f %% running, %.0f %% waiting for a CPU (other load), %.0f %% without work\n",
              "", 100.0 * o.pool_run_seconds / span, 100.0 * o.pool_wait_seconds / span,
              100.0 * std::max(0.0, span - o.pool_run_seconds - o.pool_wait_seconds) / span);
}

// The pool work of one photo, stage by stage on this thread, each the best of
// several runs: what bounds the photos per second that the pool threads can
// reach whatever the rest of the import does.
void stage_profile(const fs::path& jpeg, std::size_t threads) {
  const std::string bytes = read_bytes(jpeg);
  constexpr int kRuns = 15;
  // The fastest run is the one least disturbed by other load and cold caches.
  const auto best_ms = [](auto&& body) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
      const auto start = Clock::now();
      body();
      best = std::min(best, 1000.0 * seconds_since(start));
    }
    return best;
  };
  const double hash_ms = best_ms([&] { (void)hash::ContentHash::of_bytes(bytes); });
  const double exif_ms = best_ms([&] { (void)exif::parse::read_exif(bytes); });
  thumb_cache::ThumbnailSource source;
  // Includes the resize to thumbnail size. Each run replaces `source`, and the later stages work
  // on the last result, so this stage must come before them.
  const double decode_ms = best_ms([&] {
    auto decoded = thumb_cache::decode_jpeg_for_thumbnail(bytes, thumb_cache::kThumbEdge);
    if (!decoded) die("the stage profile's JPEG does not decode: " + decoded.error().text);
    source = std::move(*decoded);
  });
  // The DCT rendition the decode resizes from: its shorter side at 1/4 is 750.
  auto rendition = thumb_cache::decode_jpeg_scaled(bytes, source.source_height / 4);
  if (!rendition) die("the stage profile's JPEG does not decode scaled");
  const double fit_ms = best_ms([&] {
    (void)thumb_cache::resize(*rendition, source.image.width, source.image.height, thumb_cache::Filter::Lanczos3);
  });
  // Orientation 6 is a quarter turn. The profiled picture has orientation 1, so the turn is timed
  // separately with a fixed value.
  const double orient_ms = best_ms([&] { (void)util::orient_pixels(source.image, 6); });
  std::size_t webp_bytes = 0;
  const double encode_ms = best_ms([&] {
    auto encoded = import::encode_thumb(source.image);
    if (!encoded) die("the stage profile's thumbnail does not encode");
    webp_bytes = encoded->bytes.size();
  });
  std::printf("one %ux%u JPEG of %zu KB, one thread, best of %d (ms):\n", source.source_width, source.source_height,
              bytes.size() / 1024, kRuns);
  std::printf("  hash %.2f  EXIF %.2f  |  pool: JPEG at 1/%u %.2f + fit %ux%u to %ux%u %.2f  orient (6) %.2f  "
              "WebP encode %.2f (%zu bytes)\n",
              hash_ms, exif_ms, source.source_width / rendition->width, decode_ms - fit_ms, rendition->width,
              rendition->height, source.image.width, source.image.height, fit_ms, orient_ms, encode_ms, webp_bytes);
  // decode_ms already contains the fit, so fit_ms is not added again; hash and EXIF are left out
  // as work outside the pool. With 40 + 2 + 18 = 60 ms, 8 threads reach at most 133 photos per
  // second.
  const double pool_ms = decode_ms + orient_ms + encode_ms;
  std::printf("  pool work per photo %.1f ms: at most %.0f photos/s on %zu threads\n", pool_ms,
              1000.0 * static_cast<double>(threads) / pool_ms, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vornelic-import-bench");
  const long rows = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  std::printf("making %d 12-MP JPEGs with EXIF, %d PNG, %d HEIC and %d MP4 in %s ...\n", kJpegs, kPngs, kHeics,
              kVideos, dir.c_str());
  make_fixtures(dir);
  const fs::path src = dir / "src";
  // hardware_concurrency may return 0 when the number is unknown, and `xargs -P 0` would start as
  // many processes as it can.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  const bool only_full = argc > 3 && std::string(argv[3]) == "full";
  // Stays all zero in "full" mode. The lines that divide by it or compare with it come after that
  // mode's early return.
  Outcome empty;
  if (!only_full) {
    make_library(dir, 0);
    empty = import_in_child(dir, src);
    std::printf("background pool (full profile, lowest OS priority): %zu threads\n", empty.background_threads);
    report("into an empty library", empty);
  }
  const auto filling = Clock::now();
  // The time printed next covers filling the rows or copying the kept library, and the sync to
  // disk in both cases.
  make_library(dir, rows);
  std::printf("%-40s %8.2f s\n", ("a library of " + std::to_string(rows) + " asset rows").c_str(), seconds_since(filling));
  const Outcome full = import_in_child(dir, src);
  report("into a library of " + std::to_string(rows) + " rows", full);
  fs::remove_all(dir / "lib");
  fs::remove_all(dir / "local");
  // The thread count comes from the import child, where the pool ran.
  stage_profile(dir / "bases" / "base-0.jpg", full.background_threads);
  if (only_full) return 0;

  // The floor: the bytes copied, and the JPEG thumbnails made by vipsthumbnail on every core.
  const fs::path copy = dir / "copy";
  fs::remove_all(copy);
  auto start = Clock::now();
  if (!run({"cp", "-r", src.string(), copy.string()})) die("cp -r failed");
  const double cp_s = seconds_since(start);
  fs::remove_all(copy);
  double vips_s = 0;
  // Asking for the version only tests whether the program can be run.
  const bool have_vips = run({"vipsthumbnail", "--vips-version"});
  if (have_vips) {
    const fs::path list = dir / "jpegs.txt";
    {
      std::ofstream out(list);
      // Lists just the JPEGs under `src`, kJpegs in number, which the floor's photos per second
      // relies on.
      for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().extension() == ".jpg") out << it->path().string() << "\n";
    }
    const fs::path thumbs = dir / "vips-out";
    fs::remove_all(thumbs);
    fs::create_directories(thumbs);
    start = Clock::now();
    // Splitting at newlines only keeps paths with spaces whole. Each process takes 16 files, so
    // 1,000 files need 63 processes, with at most `cores` of them at once.
    run({"xargs", "-d", "\n", "-a", list.string(), "-P", std::to_string(cores), "-n", "16", "vipsthumbnail", "-s", "512", "-o",
         (thumbs / "%s.webp[Q=85]").string()});
    vips_s = seconds_since(start);
    fs::remove_all(thumbs);
  }
  // The two steps were run one after the other, so their times add up.
  const double floor_s = cp_s + vips_s;
  std::printf("%-40s %8.2f s\n", "cp -r", cp_s);
  if (have_vips) {
    std::printf("%-40s %8.2f s\n", ("vipsthumbnail, xargs -P " + std::to_string(cores)).c_str(), vips_s);
    std::printf("%-40s %8.2f s  %7.1f photos/s  (ours at 1M: %.2fx the floor's time)\n", "floor (cp -r + vipsthumbnail)",
                floor_s, kJpegs / floor_s, full.seconds / floor_s);
  } else {
    std::printf("vipsthumbnail not found: run scripts/bench-setup for the floor\n");
  }
  // For example, 12 s against 10 s into the empty library is 20 %; a negative figure means the
  // filled library was faster.
  std::printf("slowdown at %ld rows: %.1f %%\n", rows, 100.0 * (full.seconds / empty.seconds - 1.0));
  std::printf("import photos/s at 1M: %.1f\n", full.photos / full.seconds);
  std::printf("import peak RSS MB: %ld\n", std::max(empty.peak_rss_kb, full.peak_rss_kb) / 1024);
  return 0;
}
