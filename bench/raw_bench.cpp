// RAW bridge throughput: develop and embedded-preview extraction of a
// generated 24-MP DNG (6000 x 4000 Bayer mosaic with a full-size JPEG
// preview), through the program's bridge client, with the bridge's pool at
// 1 thread and at N threads while N host threads call at once.
//
//   raw_bench [rounds]      (default 2 calls per host thread and setting)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/thumb_cache/rawbridge_client.h"
#include "tests/support/dng_writer.h"

namespace rc = vornelic::rawbridge_client;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double wall_ms = 0;
  double per_call_ms = 0;  // average latency of one call
  int calls = 0;
  int failures = 0;
};

template <class Call>
Figures run(unsigned host_threads, int rounds, Call call) {
  std::vector<double> latency(host_threads, 0.0);
  std::vector<int> failures(host_threads, 0);
  const auto start = Clock::now();
  std::vector<std::thread> hosts;
  for (unsigned t = 0; t < host_threads; ++t) {
    hosts.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const auto one = Clock::now();
        if (!call()) ++failures[t];
        latency[t] += ms_since(one);
      }
    });
  }
  for (auto& h : hosts) h.join();
  Figures f;
  f.wall_ms = ms_since(start);
  f.calls = static_cast<int>(host_threads) * rounds;
  for (unsigned t = 0; t < host_threads; ++t) {
    f.per_call_ms += latency[t];
    f.failures += failures[t];
  }
  f.per_call_ms /= f.calls;
  return f;
}

void print(const char* what, unsigned threads, const Figures& f) {
  std::printf("%-8s threads=%-2u calls=%-3d  %8.1f ms per call  %8.1f ms wall per call  %6.2f calls/s%s\n",
              what, threads, f.calls, f.per_call_ms, f.wall_ms / f.calls, f.calls * 1000.0 / f.wall_ms,
              f.failures ? "  (FAILURES)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  // Each development holds roughly 0.5 GB at 24 MP; more than 8 at once
  // measures memory bandwidth and swap more than the bridge.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);

  auto lib = rc::load({VORNELIC_RAWBRIDGE_FILE});
  if (!lib) {
    std::fprintf(stderr, "cannot load the bridge: %s\n", lib.error().c_str());
    return 1;
  }
  std::printf("generating a 6000x4000 DNG with a full-size JPEG preview ...\n");
  const auto start = Clock::now();
  const auto bytes = vornelic::testing::make_cfa_dng(
      {.width = 6000, .height = 4000, .preview = vornelic::testing::DngPreview{6000, 4000}});
  const std::string dng(bytes.begin(), bytes.end());
  std::printf("  %.1f MB in %.0f ms\n", dng.size() / 1e6, ms_since(start));

  const auto size = rc::dimensions(*lib, dng);
  if (!size) {
    std::fprintf(stderr, "dimensions: %s\n", size.error().display().c_str());
    return 1;
  }
  std::printf("developed size %ux%u\n", size->first, size->second);
  const Figures dims = run(1, 20, [&] { return rc::dimensions(*lib, dng).has_value(); });
  std::printf("%-8s threads=-   calls=%-3d  %8.2f ms per call (calling thread, never pooled)\n",
              "size", dims.calls, dims.per_call_ms);

  for (const unsigned threads : {1u, n}) {
    if (auto ok = rc::set_thread_limit(*lib, threads); !ok) {
      std::fprintf(stderr, "thread limit: %s\n", ok.error().display().c_str());
      return 1;
    }
    print("develop", threads, run(threads, rounds, [&] { return rc::decode(*lib, dng).has_value(); }));
    print("preview", threads, run(threads, rounds, [&] { return rc::preview(*lib, dng).has_value(); }));
  }
  return 0;
}
