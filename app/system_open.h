#pragma once
// Handing a web address to the desktop's default browser, and a folder to its
// file browser.
#include <filesystem>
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

// Hands the folder, as a file:// URI, to the desktop's default handler for it
// through GIO (no shell is involved); the handler runs detached and is not waited
// for. An error is GIO's message. The core's library_root_open takes it as its
// FolderOpener.
[[nodiscard]] Result<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace vornelic::app::system
