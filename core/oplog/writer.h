#pragma once
// The outbox flush: moves every waiting local op, in the order this device made
// them, into this device's next operation files (at most 500 ops each) and removes
// ops from the outbox only once their file stands complete on the share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/library/db/pool.h"
#include "core/library/library.h"
#include "core/library/error.h"
#include "core/oplog/segments.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::oplog::writer {

// 500 ops per file keeps a segment a few hundred KiB at most, small enough to read
// whole on a slow share, large enough that a big backlog is few files.
inline constexpr std::int64_t kOpsPerSegment = 500;

struct FlushStats {
  std::uint64_t segments = 0;
  std::uint64_t ops = 0;
};

struct FlushTarget {
  library::db::Pool& pool;
  std::filesystem::path root;  // the library root
  Uuid device;                 // this device's id in the library
  std::mutex& lock;            // the library's flush lock, held for the whole flush
};

struct FlushOptions {
  // Runs after a segment was written and before its rows leave the outbox (tests).
  std::function<void()> after_segment_written;
};

// Blocking: run it on the blocking pool. Io at the device folder when a file
// cannot be written (the batch stays queued), Database for the catalog.
[[nodiscard]] Result<FlushStats, library::LibraryError> flush_outbox(const FlushTarget& target,
                                                                     const FlushOptions& options = {});
[[nodiscard]] Result<FlushStats, library::LibraryError> flush_outbox(library::Library& library);

}  // namespace vornelic::oplog::writer
