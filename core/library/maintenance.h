#pragma once
// Housekeeping of an open library: the weekly maintenance (integrity check,
// ANALYZE, VACUUM, cached files nothing refers to any more) and the daily trash
// reaper. Both keep when they last ran in the library's device settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::library::maintenance {

inline constexpr std::int64_t kMaintenanceIntervalMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kReaperIntervalMs = 86'400'000;        // 1 day
inline constexpr std::int64_t kTrashRetentionMs = 2'592'000'000;     // 30 days

struct MaintenanceStatus {
  std::optional<std::int64_t> last_run_unix_ms;
  std::optional<bool> integrity_ok;

  // {"last_run_unix_ms": integer or null, "integrity_ok": boolean or null}
  std::string to_json() const;
};

MaintenanceStatus status(Library& library);

// Not due when a last run is recorded less than the interval before now (a last
// run in the future is not due either).
bool maintenance_due(const MaintenanceStatus& status, std::int64_t now);
bool reaper_due(std::optional<std::int64_t> last_run, std::int64_t now);

// Blocking. Result: the integrity check passed; an error is the reply text.
[[nodiscard]] Result<bool, std::string> run_maintenance(std::int64_t now, Library& library);
// None when not due.
[[nodiscard]] Result<std::optional<bool>, std::string> run_maintenance_if_due(std::int64_t now, Library& library);
// None when not due or when the folder does not answer; else the number purged.
[[nodiscard]] Result<std::optional<std::uint64_t>, std::string> reaper_run_if_due(std::int64_t now,
                                                                                  Library& library);

// Every entry of every sub-folder of `folder` (one level); never fails.
std::vector<std::filesystem::path> list_shard_entries(const std::filesystem::path& folder);
std::optional<hash::ContentHash> parse_mask_name(const std::filesystem::path& path);
std::optional<std::pair<hash::ContentHash, Uuid>> parse_face_crop_name(const std::filesystem::path& path);
// True when the stack cannot be read, or when it holds an operation that uses the
// subject mask.
bool stack_uses_subject_mask(std::string_view stack_json);

}  // namespace vornelic::library::maintenance
