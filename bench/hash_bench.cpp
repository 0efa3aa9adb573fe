// Content-hash throughput: our hash_file against b3sum on the same files, both
// reading from the page cache. hash_file is single-threaded by design (one 64 KiB
// buffer), so the fair oracle is `b3sum --num-threads 1`; the default
// multi-threaded b3sum figure is printed for context.
//
// Usage: hash_bench [total MiB, default 2048] [file count, default 8]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/hash/content_hash.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Passes all files to one b3sum process, so its start-up is paid once per run and is part of the
// returned time.
double run_b3sum(const std::vector<std::string>& files, bool single_thread) {
  std::vector<std::string> argv{"b3sum", "--no-names"};
  if (single_thread) argv.insert(argv.end(), {"--num-threads", "1"});
  argv.insert(argv.end(), files.begin(), files.end());
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child's output is discarded; the parent still prints its results.
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("b3sum", args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A child that could not start b3sum leaves with 127 and ends up here as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "b3sum failed (is it installed?)\n");
    std::exit(1);
  }
  return secs;
}

// Hashes the files one after another and stops at the first failure, since a partial run would
// give a false time.
double run_ours(const std::vector<std::string>& files) {
  auto start = Clock::now();
  for (const auto& f : files) {
    auto h = vornelic::hash::hash_file(f);
    if (!h) {
      std::fprintf(stderr, "hash_file failed: %s\n", h.error().display().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
double best_of(int runs, F f) {
  // The start value is larger than a real time, so the first run replaces it. The minimum is the
  // run least disturbed by other load.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  // The division drops any remainder: 100 MiB over 3 files gives 34952533 bytes each, one byte
  // short in total.
  const std::size_t per_file = total_mib * 1024 * 1024 / count;

  // The process id keeps runs started side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("vornelic-hash-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  std::mt19937_64 rng(42);
  // 131072 words of 8 bytes make a 1 MiB block.
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t i = 0; i < count; ++i) {
    auto path = dir / ("file" + std::to_string(i) + ".bin");
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < per_file;) {
      for (auto& w : block) w = rng();
      // Cuts the last block to what the file still needs, so sizes that are not whole MiB come out
      // exact.
      std::size_t n = std::min(per_file - written, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
    files.push_back(path.string());
  }
  run_ours(files);  // warm the page cache

  // Uses the bytes really written, not the requested total, so the rounding above does not skew
  // the rates.
  const double mib = static_cast<double>(per_file * count) / (1024.0 * 1024.0);
  const double ours = best_of(3, [&] { return run_ours(files); });
  const double b3_single = best_of(3, [&] { return run_b3sum(files, true); });
  const double b3_multi = best_of(3, [&] { return run_b3sum(files, false); });
  fs::remove_all(dir);

  std::printf("files: %zu x %.1f MiB (%.0f MiB total, page cache)\n", count, mib / static_cast<double>(count), mib);
  std::printf("hash_file:               %8.1f MiB/s\n", mib / ours);
  std::printf("b3sum --num-threads 1:   %8.1f MiB/s\n", mib / b3_single);
  std::printf("b3sum (multi-threaded):  %8.1f MiB/s\n", mib / b3_multi);
  // Time over time on equal data: 2 s for b3sum against 1 s for hash_file prints 2.000, so above 1
  // hash_file is the faster.
  std::printf("hash ratio: %.3f\n", b3_single / ours);
  return 0;
}
