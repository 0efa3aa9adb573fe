#pragma once
// What the date queries know of the live assets' capture times without reading
// assets: the per-hour counts of the browsing summary (catalog_indexes), and the
// oldest and newest hour, which they check before trusting calendar arithmetic
// over index ranges; and the change stamps of the tables they read.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/library/db/connection.h"
#include "core/query/calendar.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::query {

struct CaptureExtremes {
  bool any = false;       // some live asset has a capture time stored as an integer
  bool integers = true;   // no live asset's capture time is stored as a real, text or blob
  bool in_range = true;   // both hours lie within calendar::kMaxHour
  std::int64_t oldest = 0;  // the first millisecond of the oldest hour
  std::int64_t newest = 0;  // the last millisecond of the newest hour
  // True when the index-range plans give exactly the reference statements' rows
  // for this viewer's zone.
  bool ranges_exact(const calendar::Zone& zone) const;
};

[[nodiscard]] Result<CaptureExtremes, library::LibraryError> live_capture_extremes(library::db::Connection& conn);

struct HourCount {
  std::int64_t hour = 0;
  std::int64_t live = 0;
};

// The hours that hold live assets with integer capture times, newest first.
[[nodiscard]] Result<std::vector<HourCount>, library::LibraryError> live_capture_hours(library::db::Connection& conn);
// The same for the hours from `first` to `last`, both included.
[[nodiscard]] Result<std::vector<HourCount>, library::LibraryError> live_capture_hours(library::db::Connection& conn,
                                                                                    std::int64_t first,
                                                                                    std::int64_t last);
// The change stamps of browse_stamps: equal values in two reads mean the same
// rows of that table.
struct BrowseStamps {
  std::int64_t assets = 0;
  std::int64_t thumbs = 0;
  std::int64_t edits = 0;

  bool operator==(const BrowseStamps&) const = default;
};

[[nodiscard]] Result<BrowseStamps, library::LibraryError> read_stamps(library::db::Connection& conn);

// The change clock of browse_changes: a read at the same epoch and a later
// clock sees the rows an earlier read saw except in the hours marked since.
struct ChangeClock {
  std::int64_t epoch = 0;
  std::int64_t clock = 0;

  bool operator==(const ChangeClock&) const = default;
};

// None when the catalog keeps no clock.
[[nodiscard]] Result<std::optional<ChangeClock>, library::LibraryError> read_change_clock(library::db::Connection& conn);

struct ChangedHour {
  std::int64_t cls = 0;  // the summary's class
  std::int64_t hour = 0;
};

// The hours marked after `clock`, at most `limit` + 1 of them (more than
// `limit` tells the caller that there are too many).
[[nodiscard]] Result<std::vector<ChangedHour>, library::LibraryError> changed_hours_since(library::db::Connection& conn,
                                                                                       std::int64_t clock,
                                                                                       std::size_t limit);

// The live assets without a capture time.
[[nodiscard]] Result<std::int64_t, library::LibraryError> live_undated_count(library::db::Connection& conn);

}  // namespace vornelic::query
