#pragma once
// The program's own folders, computed from the environment; nothing is created.
#include <filesystem>
#include <optional>

namespace vornelic::app {

// $HOME, else the account's home folder.
std::optional<std::filesystem::path> home_dir();
// The XDG data folder ($XDG_DATA_HOME when absolute, else ~/.local/share).
std::optional<std::filesystem::path> xdg_data_dir();
// <data>/vornelic, else $TMPDIR/vornelic, else /tmp/vornelic: where panics go
// even when nothing else resolves.
std::filesystem::path crash_base_dir();
std::filesystem::path panic_log_path();
// <crash base>/crash
std::filesystem::path crash_dir();
// <data>/vornelic, no fallback.
std::optional<std::filesystem::path> local_data_dir();
// The XDG cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache).
std::optional<std::filesystem::path> xdg_cache_dir();
// $TMPDIR as it is when set, else /tmp; then "vornelic". The last resort of
// files that have nowhere else to go.
std::filesystem::path temp_base_dir();
// <cache>/vornelic/thumbnail-cache ($XDG_CACHE_HOME when absolute, else ~/.cache).
std::optional<std::filesystem::path> thumbnail_cache_dir();
// <cache>/vornelic/view-cache: the photos rendered for the viewer.
std::optional<std::filesystem::path> view_cache_dir();

}  // namespace vornelic::app
