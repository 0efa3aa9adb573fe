#pragma once
// The program's identity.
#include <string_view>

namespace vornelic::app {

inline constexpr std::string_view kProductName = "Vornelic";
// A calendar version: year.month.patch (the update check compares them).
inline constexpr std::string_view kAppVersion = "2026.12.0";
inline constexpr std::string_view kAppIdentifier = "app.vornelic.desktop";

}  // namespace vornelic::app
