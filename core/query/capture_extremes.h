#pragma once
// The oldest and newest capture time of the live assets, read from the ends of the
// capture-time index: what the date queries check before trusting calendar
// arithmetic over index ranges.
#include <cstdint>
#include <optional>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::query {

struct CaptureExtremes {
  bool any = false;       // some live asset has a capture time
  bool integers = true;   // both ends are stored as integers (text and blobs sort last)
  std::int64_t oldest = 0;
  std::int64_t newest = 0;

  // True when the index-range plans give exactly the reference statements' rows
  // for this viewer offset.
  bool ranges_exact(std::int32_t offset_minutes) const;
};

[[nodiscard]] Result<CaptureExtremes, library::LibraryError> live_capture_extremes(library::db::Connection& conn);

}  // namespace vornelic::query
