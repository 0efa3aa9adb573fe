/*
 * Sizes a run's permits from the background thread count; the floor of one keeps acquire() from
 * waiting forever at 0.
 */
#include "core/compute/job_limiter.h"

#include <algorithm>

#include "core/compute/pools.h"

namespace vornelic::compute {

std::shared_ptr<Permits> import_permits(const PoolSizes& sizes) {
  return Permits::create(std::max<std::size_t>(1, sizes.background_threads));
}

std::shared_ptr<Permits> import_permits() { return import_permits(pools_snapshot()); }

}  // namespace vornelic::compute
