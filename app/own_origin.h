#pragma once
// Our own origin: pages load as vornelic://app/<path>. Header-only, so that
// the web process extension makes the same decision as the shell.
#include <string_view>

namespace vornelic::app::assets {

inline constexpr std::string_view kScheme = "vornelic";
inline constexpr std::string_view kOrigin = "vornelic://app";

// True for a URI of our own origin (the only pages that may use the bridge).
constexpr bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  // "vornelic://app.evil" or "vornelic://app@..." are other hosts.
  return rest.empty() || rest.front() == '/';
}

}  // namespace vornelic::app::assets
