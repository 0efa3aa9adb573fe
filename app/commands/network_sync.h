#pragma once
// The folder-watch command's path steps: the parent of a library-relative path,
// what an entry is without following a link, and the changed folders reduced
// to a short list to rescan.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelic::app::network_sync {

// 1 a directory, 0 anything else that exists (a link to a directory too), 2 an
// entry that cannot be examined.
enum class EntryKind : std::uint8_t { Other = 0, Directory = 1, Unknown = 2 };

// "a/b/c" gives "a/b"; no "/", or only a leading one, gives "" (the root).
std::string parent_folder(const std::string& path);

// One lstat of the path.
EntryKind entry_kind(const std::filesystem::path& path);

// Folder path (library-relative) -> whether everything beneath it may have
// changed; ordered by the bytes of the path.
using ChangedFolders = std::map<std::string, bool>;
inline constexpr std::size_t kMaxRescanFolders = 64;

// The entries no whole-subtree entry covers, in key order; nothing when more
// than 64 remain (then the whole library is rescanned).
std::optional<std::vector<std::pair<std::string, bool>>> folders_to_rescan(const ChangedFolders& changed);

}  // namespace vornelic::app::network_sync
