#pragma once
// Data-parallel loops over row ranges for pixel work.
#include <cstddef>
#include <functional>

#include "core/compute/thread_pool.h"

namespace vornelic::compute {

// body(begin, end) handles rows [begin, end).
using RowRangeBody = std::function<void(std::size_t begin, std::size_t end)>;

// Runs body over [0, rows) in contiguous ranges on `pool` and returns when all
// of them have run. On a thread of any compute pool the caller takes ranges
// too and never waits for a helper that has not started: a pool thread that
// waited for queued work of its own pool could wait forever, so on a busy pool
// it simply does all the rows itself. The first exception thrown by the body
// is rethrown here once every range ended.
void parallel_for(ThreadPool& pool, std::size_t rows, const RowRangeBody& body);

// The same over `helpers` tasks handed to `submit` (another pool's queue), the
// caller taking ranges too: it waits only for ranges begun elsewhere, so a
// helper that never starts holds nothing up.
using Submit = std::function<void(std::function<void()>)>;
void parallel_for(const Submit& submit, std::size_t helpers, std::size_t rows, const RowRangeBody& body);

// The same on the process-wide foreground or background pool.
void foreground_parallel_for(std::size_t rows, const RowRangeBody& body);
void background_parallel_for(std::size_t rows, const RowRangeBody& body);

}  // namespace vornelic::compute
