// compute_bench: how parallel_for scales over the rows of a 24-megapixel RGBA
// image, and what an empty pool job's round trip costs.
//
//   compute_bench [max_threads]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/compute/job.h"
#include "core/compute/parallel_for.h"
#include "core/compute/priority.h"
#include "core/compute/sizing.h"
#include "core/compute/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using vornelic::compute::ThreadPool;

constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;  // 24 MP
constexpr int kRepeats = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Grey by luma weights, written back to the colour channels; alpha kept.
void grey_rows(std::uint8_t* pixels, std::size_t begin, std::size_t end) {
  for (std::size_t y = begin; y < end; ++y) {
    std::uint8_t* row = pixels + y * kWidth * 4;
    for (std::size_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = row + x * 4;
      const auto luma = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
      p[0] = luma;
      p[1] = luma;
      p[2] = luma;
    }
  }
}

double best_parallel_for_ms(ThreadPool& pool, std::vector<std::uint8_t>& pixels) {
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    vornelic::compute::parallel_for(pool, kHeight,
                                    [&](std::size_t begin, std::size_t end) { grey_rows(pixels.data(), begin, end); });
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t cores = vornelic::compute::available_cores();
  const std::size_t max_threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : cores;

  std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);

  std::printf("parallel_for, grey of a %zux%zu RGBA image (%.0f MB), best of %d, %zu logical cores\n", kWidth,
              kHeight, pixels.size() / 1e6, kRepeats, cores);
  std::printf("%8s %10s %9s %8s\n", "threads", "ms", "MP/s", "speed-up");
  double one_thread_ms = 0;
  for (std::size_t threads = 1; threads <= max_threads; ++threads) {
    auto pool = ThreadPool::create(threads, vornelic::compute::fg_thread_name, nullptr, "bench pool");
    const double ms = best_parallel_for_ms(*pool, pixels);
    if (threads == 1) one_thread_ms = ms;
    std::printf("%8zu %10.2f %9.0f %7.2fx\n", threads, ms, (kWidth * kHeight / 1e6) / (ms / 1e3),
                one_thread_ms / ms);
  }

  // Round trips, one at a time, so each measures submit + run + wake-up.
  constexpr int kJobs = 20000;
  auto pool = ThreadPool::create(2, vornelic::compute::bg_thread_name, nullptr, "bench pool");

  auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    std::promise<void> done;
    pool->submit([&done] { done.set_value(); });
    done.get_future().wait();
  }
  const double raw_us = ms_since(start) * 1e3 / kJobs;

  asio::io_context io;
  auto jobs = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kJobs; ++i) (void)co_await vornelic::compute::run_on_pool(pool, [] {});
  };
  start = Clock::now();
  auto finished = asio::co_spawn(io, jobs(), asio::use_future);
  io.run();
  finished.get();
  const double job_us = ms_since(start) * 1e3 / kJobs;

  std::printf("\nempty job round trip, %d jobs one after another\n", kJobs);
  std::printf("  submit + wait on a thread:            %7.2f us\n", raw_us);
  std::printf("  run_on_pool awaited from a coroutine: %7.2f us\n", job_us);
  return 0;
}
