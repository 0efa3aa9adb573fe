#include "core/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>

#include "core/compute/pools.h"

namespace vornelic::compute {
namespace {
// Several ranges per thread even out rows of uneven cost without making the
// ranges so small that taking one costs more than it does.
constexpr std::size_t kRangesPerThread = 4;

struct Loop {
  const RowRangeBody* body;
  std::size_t rows;
  std::size_t grain;
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex{};
  std::exception_ptr error{};

  void drain() {
    for (;;) {
      const std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
      if (begin >= rows) return;
      const std::size_t end = std::min(rows, begin + grain);
      try {
        (*body)(begin, end);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    }
  }
};
}  // namespace

void parallel_for(ThreadPool& pool, std::size_t rows, const RowRangeBody& body) {
  if (rows == 0) return;
  const std::size_t threads = std::min(pool.thread_count(), rows);
  if (ThreadPool::on_pool_thread()) {
    body(0, rows);
    return;
  }
  Loop loop{&body, rows, std::max<std::size_t>(1, rows / (threads * kRangesPerThread))};
  std::latch done(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    pool.submit([&loop, &done] {
      loop.drain();
      done.count_down();
    });
  }
  done.wait();
  if (loop.error) std::rethrow_exception(loop.error);
}

void foreground_parallel_for(std::size_t rows, const RowRangeBody& body) {
  const std::shared_ptr<ThreadPool> pool = foreground_pool();
  parallel_for(*pool, rows, body);
}

void background_parallel_for(std::size_t rows, const RowRangeBody& body) {
  const std::shared_ptr<ThreadPool> pool = background_pool();
  parallel_for(*pool, rows, body);
}

}  // namespace vornelic::compute
