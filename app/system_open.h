#pragma once
// Handing a web address to the desktop's default browser.
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::app::system {

// True for "http://..." and "https://..." (scheme case-insensitive).
bool is_web_url(std::string_view url);

// Refuses non-web URLs; otherwise starts the desktop's opener detached (own
// session, not our child, standard streams discarded) with the URL as its one
// argument, never through a shell.
[[nodiscard]] Result<void, std::string> open_web_url(std::string_view url);

}  // namespace vornelic::app::system
