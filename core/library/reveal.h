#pragma once
// Showing a folder in the desktop's file browser.
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace vornelic::library::reveal {

// Hands the folder, as a file:// URI, to the desktop's default handler for it
// through GIO (no shell is involved); the handler runs detached and is not waited
// for. An error is GIO's message.
[[nodiscard]] Result<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace vornelic::library::reveal
