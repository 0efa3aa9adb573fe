#pragma once
// The process-wide foreground and background compute pools, sized from the
// machine and the performance mode.
//
// One read-write lock guards the pools, the sizes and the mode. Readers hold it
// only to copy the sizes or to take a reference to a pool; a resize holds it as
// writer for the whole rebuild, so no work is handed to a pool being replaced.
// A replaced pool is not stopped: what was handed to it still runs there.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/compute/performance_mode.h"
#include "core/compute/sizing.h"
#include "core/compute/thread_pool.h"
#include "core/util/result.h"

namespace vornelic::compute {

struct ComputePools {
  std::size_t logical_cores = 1;
  std::uint64_t total_memory_bytes = 0;
  mutable std::shared_mutex lock;
  std::shared_ptr<ThreadPool> foreground;
  std::shared_ptr<ThreadPool> background;
  PoolSizes sizes;
  PerformanceMode mode = PerformanceMode::auto_;
};

// Read access to a ComputePools; hold it only while handing work to a pool.
class PoolsReadGuard {
 public:
  explicit PoolsReadGuard(const ComputePools& pools) : lock_(pools.lock), pools_(pools) {}
  const std::shared_ptr<ThreadPool>& foreground() const { return pools_.foreground; }
  const std::shared_ptr<ThreadPool>& background() const { return pools_.background; }
  const PoolSizes& sizes() const { return pools_.sizes; }
  PerformanceMode mode() const { return pools_.mode; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const ComputePools& pools_;
};

// A new ComputePools with both pools running and the sizes of `mode`.
std::unique_ptr<ComputePools> build_pools(std::size_t logical_cores, std::uint64_t total_memory_bytes,
                                          PerformanceMode mode);

// Recomputes the sizes for `mode` from the stored machine figures; rebuilds only
// a pool whose thread count changes; stores the sizes and the mode.
void resize_pools(ComputePools& pools, PerformanceMode mode);

[[nodiscard]] inline PoolsReadGuard pools_read(const ComputePools& pools) { return PoolsReadGuard(pools); }

// The process-wide instance, created on first use with mode auto and kept until
// the process exits. Concurrent first calls wait for the one creation.
ComputePools& process_pools();

// Resizes the process-wide pools, then passes foreground_threads to the RAW
// bridge through the registered thread-limit hook.
void set_performance_mode(PerformanceMode mode);

// A copy of the process-wide sizes, taken under the read lock.
PoolSizes pools_snapshot();

// The process-wide pools (a new reference, taken under the read lock).
std::shared_ptr<ThreadPool> foreground_pool();
std::shared_ptr<ThreadPool> background_pool();

// True in the light profile: background passes queue at the background gate.
bool yield_predicate();
// True in the light profile: background work pauses for interface activity.
bool yield_predicate_b();

// The RAW bridge client registers how to pass it a thread limit; the error is
// the client's display text. Without a hook the bridge counts as unavailable.
using RawThreadLimitHook = std::function<Result<void, std::string>(std::size_t threads)>;
void set_raw_thread_limit_hook(RawThreadLimitHook hook);

}  // namespace vornelic::compute
