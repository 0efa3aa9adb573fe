// Thumbnail throughput: 512-pixel WebP thumbnails per second made from 200
// camera-like 12-MP JPEGs, ours (DCT-scaled decode, orientation, Lanczos fit,
// WebP at quality 85, written once) next to vipsthumbnail on the same files in
// the same run, single-threaded and on all cores (ours on the compute pools in
// the full profile, vipsthumbnail through xargs -P). vipsthumbnail comes from
// libvips-tools (scripts/bench-setup). The files are a few distinct pictures
// repeated, made with ImageMagick at run time.
//
// Usage: thumb_bench [fixture folder, default /tmp/vornelic-thumb-bench]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_program.h"
#include "core/compute/pools.h"
#include "core/hash/content_hash.h"
#include "core/library/paths.h"
#include "core/thumb_cache/render.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornelic;

namespace {

// With 8 distinct pictures behind 200 names, each picture is decoded and encoded 25 times in a
// run.
constexpr int kFiles = 200;
constexpr int kDistinct = 8;

bool run(const std::vector<std::string>& argv) { return bench::run_program(argv, true); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Photo-like: fractal structure with grain, so the entropy coder has real work.
void make_fixtures(const fs::path& dir) {
  fs::create_directories(dir / "src");
  std::vector<std::thread> makers;
  for (int i = 0; i < kDistinct; ++i) {
    const fs::path base = dir / "src" / ("base-" + std::to_string(i) + ".jpg");
    // A picture already in the folder is kept, so a second run on the same folder goes almost
    // straight to the timing.
    if (fs::exists(base)) continue;
    // `base` and `i` are captured by value because both change or end with this turn of the loop
    // while the thread still runs.
    makers.emplace_back([base, i] {
      if (!run({"convert", "-size", "400x300", "-seed", std::to_string(11 + i), "plasma:fractal", "-resize",
                "4000x3000!", "-attenuate", "0.15", "+noise", "Gaussian", "-quality", "90", base.string()})) {
        std::fprintf(stderr, "could not make %s (is ImageMagick installed?)\n", base.c_str());
        std::exit(1);
      }
    });
  }
  // The copies below read the base files, so every maker has to finish first.
  for (auto& t : makers) t.join();
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir / "src" / ("photo-" + std::to_string(i) + ".jpg");
    // The pictures are dealt out in turn: photo-10 is a copy of base-2, since 10 % 8 is 2.
    if (!fs::exists(file)) fs::copy_file(dir / "src" / ("base-" + std::to_string(i % kDistinct) + ".jpg"), file);
  }
}

std::vector<fs::path> photos(const fs::path& dir) {
  std::vector<fs::path> out;
  for (int i = 0; i < kFiles; ++i) out.push_back(dir / "src" / ("photo-" + std::to_string(i) + ".jpg"));
  return out;
}

// One thumbnail the way the program makes it, into a fresh library folder.
bool ours_one(const fs::path& root, const fs::path& photo, int index) {
  auto upright = thumb_cache::decode_for_thumbnail(photo.parent_path(), photo.filename().string(), 1);
  if (!upright) return false;
  // The path comes from a hash of the index, not of the photo's bytes. The photos repeat, so
  // hashing their content would send 25 of them to one path; the index gives each its own
  // thumbnail to write.
  const auto target =
      library::thumbnail_path(root, hash::ContentHash::of_bytes(std::to_string(index)), thumb_cache::kThumbEdge);
  return thumb_cache::render_thumbnail(*upright, root, target).has_value();
}

// Clears what an earlier run left under this name, so that no thumbnail exists before the timing
// starts. Callers do this before they read the clock.
fs::path fresh(const fs::path& dir, const char* name) {
  const fs::path out = dir / name;
  fs::remove_all(out);
  fs::create_directories(out / ".vornelic");
  return out;
}

double ours_single(const fs::path& dir, const std::vector<fs::path>& files) {
  const fs::path root = fresh(dir, "ours-1");
  const auto start = Clock::now();
  for (int i = 0; i < static_cast<int>(files.size()); ++i)
    if (!ours_one(root, files[i], i)) std::fprintf(stderr, "ours failed on %s\n", files[i].c_str());
  return files.size() / seconds_since(start);
}

double ours_pools(const fs::path& dir, const std::vector<fs::path>& files, std::size_t& threads) {
  const fs::path root = fresh(dir, "ours-n");
  // Comes before the pool is fetched and its thread count read, so that both are taken under the
  // full profile.
  compute::set_performance_mode(compute::PerformanceMode::full);
  auto pool = compute::foreground_pool();
  threads = compute::pools_snapshot().foreground_threads;
  // One count per file. A job counts down whether its file succeeded or failed; a path that
  // skipped it would leave the wait below blocked forever.
  std::latch done(static_cast<std::ptrdiff_t>(files.size()));
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int i = 0; i < static_cast<int>(files.size()); ++i) {
    // The jobs hold references to this function's locals, which stay alive because the function
    // waits on the latch before returning. Only `i` is copied, as the loop goes on changing it.
    pool->submit([&, i] {
      if (!ours_one(root, files[i], i)) ++failed;
      done.count_down();
    });
  }
  done.wait();
  const double rate = files.size() / seconds_since(start);
  if (failed) std::fprintf(stderr, "ours failed on %d files\n", failed.load());
  return rate;
}

// One large image fitted to the thumbnail edge: its rows go over the background
// pool. Best of three, in milliseconds.
double large_fit_ms(std::size_t& threads) {
  constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
  util::RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * kHeight * 4)};
  // A fixed pattern, the same in every run: byte 100 is 791900 >> 8 = 3093, which the cast cuts to
  // 21.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 8);
  threads = compute::pools_snapshot().background_threads;
  // Larger than any real round, so the first one replaces it.
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const auto fitted = thumb_cache::fit_within(image, thumb_cache::kThumbEdge);
    best = std::min(best, seconds_since(start) * 1000);
    // The image is wider than tall, so its width is the side that must land on the thumbnail edge.
    if (fitted.width != thumb_cache::kThumbEdge) std::fprintf(stderr, "the large fit gave %u pixels\n", fitted.width);
  }
  return best;
}

// Returns files per second, with the start of xargs and of one vipsthumbnail process per file
// inside the timing. `%s` in the output name becomes the input's base name, so the photos do not
// overwrite each other.
double vips(const fs::path& dir, const std::vector<fs::path>& files, std::size_t parallel) {
  const fs::path out = dir / "vips";
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path list = dir / "list.txt";
  {
    // The inner block closes the stream, which flushes the list to disk before xargs reads it.
    std::ofstream text(list, std::ios::trunc);
    for (const auto& f : files) text << f.string() << "\n";
  }
  // xargs gives each run one file.
  const std::vector<std::string> argv{"xargs", "-a", list.string(), "-P", std::to_string(parallel), "-n", "1",
                                      "vipsthumbnail", "-s", "512", "-o", (out / "%s.webp[Q=85]").string()};
  const auto start = Clock::now();
  if (!run(argv)) std::fprintf(stderr, "vipsthumbnail failed\n");
  return files.size() / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vornelic-thumb-bench");
  std::printf("making %d 12-MP JPEGs in %s ...\n", kFiles, dir.c_str());
  make_fixtures(dir);
  const auto files = photos(dir);
  // hardware_concurrency may return 0 when the count is unknown, and xargs takes -P 0 as no limit
  // on processes.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  const double o1 = ours_single(dir, files);
  std::size_t threads = 0;
  const double on = ours_pools(dir, files, threads);
  std::size_t fit_threads = 0;
  // Runs after ours_pools, which has set the full profile by then.
  const double fit_ms = large_fit_ms(fit_threads);
  std::printf("fit of one 24-MP image to 512 px: %.1f ms (rows over %zu background threads)\n", fit_ms, fit_threads);
  // Asking for the version shows whether the program can be run at all; without it our own figures
  // are still printed and the exit code stays 0.
  const bool have_vips = run({"vipsthumbnail", "--vips-version"});
  std::printf("%-34s %10s\n", "", "files/s");
  std::printf("%-34s %10.1f\n", "ours, one thread", o1);
  std::printf("%-34s %10.1f\n", ("ours, pools (" + std::to_string(threads) + " threads)").c_str(), on);
  if (!have_vips) {
    std::printf("vipsthumbnail not found: run scripts/bench-setup for the comparison\n");
    std::printf("thumb ratio: n/a\n");
    return 0;
  }
  const double v1 = vips(dir, files, 1);
  const double vn = vips(dir, files, cores);
  std::printf("%-34s %10.1f\n", "vipsthumbnail, one at a time", v1);
  std::printf("%-34s %10.1f\n", ("vipsthumbnail, xargs -P " + std::to_string(cores)).c_str(), vn);
  // Above 1 means ours is faster: 60 files/s against 40 gives 1.50x.
  std::printf("ratio, one thread:  %.2fx\n", o1 / v1);
  std::printf("ratio, all cores:   %.2fx\n", on / vn);
  // The all-cores ratio again, under the label that the branch without vipsthumbnail also ends
  // with.
  std::printf("thumb ratio: %.2f\n", on / vn);
  return 0;
}
