#pragma once
// The capture time of a file without an EXIF time. Every device that finds a
// file in the library must give it the same one, and none can learn what the
// importing device decided, so it is made only of what they all see: the
// folder the file lies in and the file's modification time.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/util/civil_date.h"

namespace vornelic::import::folder_dates {

// The days a folder's name gives its files: one ("2023-07-14 Beach",
// "20230714_Rome"), or the days from the first through the last of a name the
// planner wrote for a span ("2025-05-01 - 2025-05-06 Misc").
struct DayRange {
  util::CivilDate first{};
  util::CivilDate last{};
  bool operator==(const DayRange&) const = default;
};

// None for a name that does not begin with a full date (a year alone, a month
// folder, no date).
std::optional<DayRange> of_folder_name(std::string_view name);

// The range of the folder a library-relative, "/"-separated file path lies in;
// none for a file in the root.
std::optional<DayRange> of_file_path(std::string_view relative_path);

// How far a modification time may lie outside its folder's days and still be
// of them: the name's days are some importer's local days (UTC-12 to UTC+14).
inline constexpr std::int64_t kSlackMs = 14 * 3'600'000;

// Without a range: the modification time (none when it cannot be read). With
// one: the modification time when it lies within the range's days, widened by
// the slack on each side, else noon UTC of the first day.
std::optional<std::int64_t> capture_without_exif(const std::optional<DayRange>& days,
                                                 std::optional<std::int64_t> mtime_ms);

}  // namespace vornelic::import::folder_dates
