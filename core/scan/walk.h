#pragma once
// Walking import sources and library folders: the names never looked at, the
// sorted listing, the plain and the grouped walk, and removing emptied folders.
// Symbolic links are never followed; devices, pipes and sockets are skipped;
// entries of one folder are visited in byte order of their names.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compute/cancel_flag.h"

namespace vornelic::scan {

// Hidden names (a leading "."), and the system folders and files of cameras,
// NAS boxes and other systems, compared ignoring ASCII case.
bool is_ignored_name(std::string_view name);

// The path's own metadata (lstat); none for an ignored last component (when it
// is UTF-8), for a path that cannot be read and for a symbolic link.
std::optional<struct stat> source_entry(const std::filesystem::path& path);

// The folder's entries as full paths in byte order of their names; empty when
// the folder cannot be opened.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir);

// Appends every regular file at or below `path`, depth first in sorted order,
// as path text ("<path>/<name>/..."). Plain strings: for a whole library a
// std::filesystem::path per file costs as much as the walk itself.
void collect_files(const std::filesystem::path& path, std::vector<std::string>& out);

// What a regular file's own metadata says of it.
struct FileLook {
  off_t size = 0;
  struct timespec mtime {};
};
struct FoundFile {
  std::string path;
  std::optional<FileLook> look;  // none when its metadata could not be read
};
// collect_files with each file's size and modification time, read relative to
// its open folder while the walk is there.
void collect_file_stats(const std::filesystem::path& path, std::vector<FoundFile>& out);

// One folder's files found while walking an import source.
struct SourceGroup {
  std::filesystem::path root{};    // the source as given
  std::filesystem::path folder{};  // the folder directly holding `files`
  std::vector<std::filesystem::path> files{};

  bool operator==(const SourceGroup&) const = default;
};

// Walks `folder` below source `root`, adding each regular file to the group of
// its folder (created when the folder's first file is met). A set cancel flag
// stops the walk at once, keeping the groups built so far.
void walk_grouped(const std::filesystem::path& root, const std::filesystem::path& folder,
                  std::vector<SourceGroup>& groups, const compute::CancelFlag& cancel);

struct GroupedSources {
  std::vector<SourceGroup> groups{};
  std::vector<std::filesystem::path> loose_files{};  // regular files given directly, in source order
};

// Folders are walked into groups, files given directly become loose files;
// ignored names, links, unreadable paths and anything else are skipped silently.
GroupedSources group_sources(const std::vector<std::filesystem::path>& sources, const compute::CancelFlag& cancel);

// Removes every empty sub-folder below `folder` (deepest first), never a hidden
// one nor anything inside it, never `folder` itself; failures are ignored.
void remove_empty_dirs(const std::filesystem::path& folder);

}  // namespace vornelic::scan
