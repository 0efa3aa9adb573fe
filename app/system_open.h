#pragma once
// Handing a web address to the desktop's default browser, and a folder to its
// file browser.
#include <chrono>
#include <filesystem>
#include <functional>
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

// Each D-Bus call of a reveal waits at most this long: a file manager that is
// slow to start still makes it, one that never answers fails the reveal.
inline constexpr std::chrono::milliseconds kRevealTimeout{5000};

using FolderOpener = std::function<Result<void, std::string>(const std::filesystem::path&)>;

// Shows the file selected in the desktop's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, else OpenDirectory of the
// desktop portal's OpenURI for the same file, each call bounded by `timeout`.
// Without either (no session bus, no file manager on it) the file's folder is
// handed to `open` instead (the default file manager, unselected). The error
// says in words what was missing; the bus's own texts go to the log.
[[nodiscard]] Result<void, std::string> reveal_file(const std::filesystem::path& file,
                                                    std::chrono::milliseconds timeout = kRevealTimeout,
                                                    const FolderOpener& open = open_folder);

}  // namespace vornelic::app::system
