#pragma once
// From the paths a watcher batch names to the few folders a pass looks at
// again: a file's folder (flat), a folder with everything beneath it, a
// vanished entry both ways; the whole library when that list would not help.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scan/watch_filter.h"

namespace vornelic::scan {

// A folder to look at again ("" = the root), library-relative.
struct RescanFolder {
  std::string prefix{};
  bool recursive = true;  // everything beneath it, not only its own files
  bool operator==(const RescanFolder&) const = default;
};
// None: the whole library.
using RescanFolders = std::optional<std::vector<RescanFolder>>;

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

// The folders an outcome asks to look at again; none = the whole library (a
// rescan, the root itself, a path outside it, too many folders). Paths under
// hidden or ignored names are left out, so the list can be empty.
RescanFolders folders_of(const std::filesystem::path& root, const WatchOutcome& outcome);

// `next` folded into `into`: a rescan swallows everything, nothing relevant
// adds nothing, paths add up in event order.
void merge_outcome(WatchOutcome& into, const WatchOutcome& next);

}  // namespace vornelic::scan
