#pragma once
// Import planning: where every file of an import or adoption goes inside the
// library, decided before anything is copied. Date folders named from capture
// times and source folder names, labels from the source folders, and names made
// safe and unique in their destination folder. Reads files, writes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/util/civil_date.h"

namespace vornelic::import::plan {

using util::CivilDate;

// A date read from a folder name: a whole day, or a year alone.
struct NameDate {
  std::int64_t year = 0;
  std::optional<std::uint32_t> month{};  // with day: a full date
  std::optional<std::uint32_t> day{};

  bool is_day() const { return day.has_value(); }
  bool operator==(const NameDate&) const = default;
};

// One plan group: a destination folder relative to the library root and the
// files planned into it with their unique names.
struct PlannedFolder {
  std::optional<CivilDate> day{};  // only when the source folder's name began with a full date
  std::string path{};              // "/"-separated, e.g. "2023/2023-07-14 Beach" or "2023/2023-07"
  std::vector<std::pair<std::filesystem::path, std::string>> files{};  // (source, destination name)
  std::optional<std::string> label{};

  bool operator==(const PlannedFolder&) const = default;
};

// The lower-cased names already taken in one destination folder.
using TakenNames = std::unordered_set<std::string>;

// True for a file the import will not place because the library holds its
// content already. The planner reads files on several threads at once and
// calls it from any of them.
using AlreadyStored = std::function<bool(const std::filesystem::path&)>;

// The whole plan: groups of walked folders in walk order, then the month folders
// of the files given directly, by (year, month). Cannot fail: what cannot be
// read contributes nothing or falls back to `fallback_ms`. Groups that share a
// destination folder share its taken names, so no two planned files collide.
// A folder is named after the dates of the files placed in it: those
// `stored` names stay in the plan (the import skips them) but date nothing.
std::vector<PlannedFolder> build_import_plan(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& sources,
                                             std::int64_t fallback_ms, const compute::CancelFlag& cancel,
                                             const AlreadyStored& stored = {});

// The capture time for planning: the EXIF wall clock (read as UTC) from the
// first MiB, else the modification time, else the birth time.
std::optional<std::int64_t> capture_ms(const std::filesystem::path& file);

// The first and last civil date of the files' capture times (the fallback for
// each file without one; for no files, the fallback's date twice). Files that
// are `stored` count only when every file is.
std::pair<CivilDate, CivilDate> date_span(const std::vector<std::filesystem::path>& files, std::int64_t fallback_ms,
                                          const AlreadyStored& stored = {});

// YYYY, YYYY-MM, YYYY-MM-DD and YYYYMMDD, naming a real date (year 0 and days
// past the month's end are not dates).
bool is_date_name(std::string_view name);

// A folder name that begins or ends with a date: the date and the rest of the name.
std::optional<std::pair<NameDate, std::string>> parse_dated_name(std::string_view name);

// A single path component that every common file system accepts: reserved
// characters and control characters become "_", trailing dots and blanks go,
// device names get a "_", at most 255 bytes (cut on a character boundary,
// keeping the extension).
std::string sanitize_component(std::string_view name);

// The month folder "YYYY/YYYY-MM" holding `files`, with unique names.
PlannedFolder month_folder(const std::filesystem::path& root, std::pair<std::int64_t, std::uint32_t> year_month,
                           const std::vector<std::filesystem::path>& files);

// `name` numbered as the n-th of its kind: "stem (n).ext", within one component.
std::string numbered_name(std::string_view name, std::uint64_t n);

// Gives every file a name that is free (ignoring case) in the destination folder
// and among the names given before it. `taken` starts from the folder's entries.
PlannedFolder unique_name(const std::filesystem::path& root, const PlannedFolder& folder,
                          const std::vector<std::filesystem::path>& files);
PlannedFolder unique_name(const std::filesystem::path& root, const PlannedFolder& folder,
                          const std::vector<std::filesystem::path>& files, TakenNames& taken);

// The lower-cased entry names of `dir`; empty when it does not exist or cannot be read.
TakenNames taken_names(const std::filesystem::path& dir);

}  // namespace vornelic::import::plan
