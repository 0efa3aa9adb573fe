#include "core/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "core/compute/pools.h"

namespace vornelic::compute {
namespace {
// Several ranges per thread even out rows of uneven cost without making the
// ranges so small that taking one costs more than it does.
constexpr std::size_t kRangesPerThread = 4;

// Shared with the helper tasks, which may start after the caller has returned:
// by then every range is taken and they leave without touching the body.
struct Loop {
  const RowRangeBody* body;
  std::size_t rows;
  std::size_t grain;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};  // rows whose range has ended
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
      if (done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == rows) done.notify_all();
    }
  }
};

// Over `threads` threads in all, `helpers` of them handed to `submit`, the
// caller draining too when it helps.
void run_loop(const Submit& submit, std::size_t threads, std::size_t helpers, bool helps, std::size_t rows,
              const RowRangeBody& body) {
  auto loop = std::make_shared<Loop>(&body, rows, std::max<std::size_t>(1, rows / (threads * kRangesPerThread)));
  for (std::size_t i = 0; i < helpers; ++i) submit([loop] { loop->drain(); });
  if (helps) loop->drain();
  for (std::size_t seen = loop->done.load(std::memory_order_acquire); seen != rows;
       seen = loop->done.load(std::memory_order_acquire))
    loop->done.wait(seen, std::memory_order_acquire);
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace

void parallel_for(ThreadPool& pool, std::size_t rows, const RowRangeBody& body) {
  if (rows == 0) return;
  const std::size_t threads = std::min(pool.thread_count(), rows);
  // On a pool thread the caller takes ranges itself and waits only for ranges
  // already begun elsewhere: waiting for helpers still queued behind it (on its
  // own pool, say) could wait forever.
  const bool helps = ThreadPool::on_pool_thread();
  run_loop([&pool](std::function<void()> job) { pool.submit(std::move(job)); }, threads, helps ? threads - 1 : threads,
           helps, rows, body);
}

void parallel_for(const Submit& submit, std::size_t helpers, std::size_t rows, const RowRangeBody& body) {
  if (rows == 0) return;
  const std::size_t threads = std::min(helpers + 1, rows);
  run_loop(submit, threads, threads - 1, true, rows, body);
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
