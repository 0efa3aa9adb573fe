/*
 * Builds the foreground and background pools from the machine's cores and memory, and replaces
 * them when the performance mode changes. The process-wide set is created on first use in auto
 * mode; later calls read it through pools_read, while resize_pools swaps pools under the exclusive
 * lock. Callers receive shared pointers, so a pool they hold outlives its replacement. A mode
 * change resizes first and then passes the new foreground thread count to the RAW hook, which has
 * its own mutex.
 */
#include "core/compute/pools.h"

#include <mutex>
#include <utility>

#include "core/compute/priority.h"
#include "core/observability/log.h"

namespace vornelic::compute {
namespace {
constexpr const char* kTarget = "vornelic_core::compute";
constexpr const char* kForegroundFailure = "the OS starts the foreground pool's threads";
constexpr const char* kBackgroundFailure = "the OS starts the background pool's threads";

std::shared_ptr<ThreadPool> make_foreground(std::size_t threads) {
  return ThreadPool::create(threads, fg_thread_name, nullptr, kForegroundFailure);
}
std::shared_ptr<ThreadPool> make_background(std::size_t threads) {
  return ThreadPool::create(threads, bg_thread_name, lower_thread_priority, kBackgroundFailure);
}

std::mutex g_hook_mutex;
// Guarded by g_hook_mutex; empty until a hook is set.
RawThreadLimitHook g_raw_hook;
}  // namespace

std::unique_ptr<ComputePools> build_pools(std::size_t logical_cores, std::uint64_t total_memory_bytes,
                                          PerformanceMode mode) {
  auto pools = std::make_unique<ComputePools>();
  pools->logical_cores = logical_cores;
  pools->total_memory_bytes = total_memory_bytes;
  pools->sizes = pool_sizes(logical_cores, total_memory_bytes, mode);
  pools->foreground = make_foreground(pools->sizes.foreground_threads);
  pools->background = make_background(pools->sizes.background_threads);
  pools->mode = mode;
  return pools;
}

void resize_pools(ComputePools& pools, PerformanceMode mode) {
  // Uses the cores and memory recorded by build_pools, so the machine is not probed again.
  const PoolSizes sizes = pool_sizes(pools.logical_cores, pools.total_memory_bytes, mode);
  // The replaced pools are released after the lock: if nothing is queued on
  // them their threads are joined, which need not happen under the lock.
  std::shared_ptr<ThreadPool> old_foreground;
  std::shared_ptr<ThreadPool> old_background;
  {
    std::unique_lock lock(pools.lock);
    // A pool whose thread count stays the same is kept along with its queue. Going from 8
    // foreground and 4 background threads to 8 and 2 replaces only the background pool.
    if (sizes.foreground_threads != pools.sizes.foreground_threads) {
      old_foreground = std::exchange(pools.foreground, make_foreground(sizes.foreground_threads));
    }
    if (sizes.background_threads != pools.sizes.background_threads) {
      old_background = std::exchange(pools.background, make_background(sizes.background_threads));
    }
    pools.sizes = sizes;
    pools.mode = mode;
  }
}

ComputePools& process_pools() {
  // Never destroyed: the pools live until the process exits, and no static
  // destructor has to wait for a pool thread.
  static ComputePools* const instance =
      build_pools(available_cores(), probe_machine(), PerformanceMode::auto_).release();
  return *instance;
}

void set_performance_mode(PerformanceMode mode) {
  ComputePools& pools = process_pools();
  resize_pools(pools, mode);
  const std::size_t threads = pools_read(pools).sizes().foreground_threads;

  RawThreadLimitHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied so that the hook runs without the mutex held and may itself call
    // set_raw_thread_limit_hook without deadlocking.
    hook = g_raw_hook;
  }
  if (!hook) {
    log::info(kTarget, "the RAW bridge keeps its own thread count",
              {{"error", "the RAW bridge client is not available"}});
    return;
  }
  // A refusal is only logged; the pools keep their new sizes.
  if (auto applied = hook(threads); !applied) {
    log::info(kTarget, "the RAW bridge keeps its own thread count", {{"error", applied.error()}});
  }
}

PoolSizes pools_snapshot() { return pools_read(process_pools()).sizes(); }

std::shared_ptr<ThreadPool> foreground_pool() { return pools_read(process_pools()).foreground(); }
std::shared_ptr<ThreadPool> background_pool() { return pools_read(process_pools()).background(); }

// Both predicates read the current sizes on each call, so a mode change shows at the next call.
bool yield_predicate() { return !pools_read(process_pools()).sizes().parallel_background_passes; }
bool yield_predicate_b() { return !pools_read(process_pools()).sizes().ignore_ui_activity; }

// Only stores the hook; it first runs at the next set_performance_mode. An empty one brings back
// the log-only branch there.
void set_raw_thread_limit_hook(RawThreadLimitHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_raw_hook = std::move(hook);
}

}  // namespace vornelic::compute
