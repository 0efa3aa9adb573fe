#pragma once
// The permits that bound how many files of one import or adoption run are in
// flight: as many as the background pool has threads, fixed when the run
// starts, so a run never queues more work than the pool can take and a later
// mode change does not alter a running run.
#include <memory>

#include "core/compute/permits.h"
#include "core/compute/sizing.h"

namespace vornelic::compute {

// max(1, background_threads) permits.
std::shared_ptr<Permits> import_permits(const PoolSizes& sizes);
// The same from the process-wide pools' current sizes.
std::shared_ptr<Permits> import_permits();

}  // namespace vornelic::compute
