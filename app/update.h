#pragma once
// The update check: the latest release's version from the update service,
// compared with ours as calendar versions (year.month.patch).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/ipc.h"
#include "core/util/result.h"

namespace vornelic::app::update {

inline constexpr const char* kUpdatesUrlVariable = "VORNELIC_UPDATES_URL";
inline constexpr std::string_view kDefaultUpdatesBase = "https://vornelic.app";

struct Urls {
  std::string latest;    // <base>/v1/latest
  std::string download;  // <base>/downloads
};
Urls latest_url();

using CalendarVersion = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
std::optional<CalendarVersion> parse_calendar_version(std::string_view text);

// UpdateStatus {kind: up_to_date | available, ...}, or "not a calendar version: <text>".
[[nodiscard]] Result<Json, std::string> compare_versions(std::string_view current, std::string_view latest,
                                                         std::string_view download_url);

// The whole check, blocking: fetch, read, compare.
[[nodiscard]] Result<Json, std::string> check(std::string_view current_version);

}  // namespace vornelic::app::update
