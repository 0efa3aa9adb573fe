#pragma once
// The user's folders as the environment names them, and the running program's
// own folder; nothing is created.
#include <filesystem>
#include <optional>

namespace vornelic::util {

// $HOME, else the account's home folder.
std::optional<std::filesystem::path> home_dir();
// The XDG data folder ($XDG_DATA_HOME when absolute, else ~/.local/share).
std::optional<std::filesystem::path> xdg_data_dir();
// The XDG cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache).
std::optional<std::filesystem::path> xdg_cache_dir();
// The folder of the running executable; empty when the system does not say.
std::filesystem::path program_dir();

}  // namespace vornelic::util
