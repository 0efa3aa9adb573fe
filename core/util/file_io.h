#pragma once
// Whole-file reads and writes, renames that never replace, and UTF-8 checks.
// Whole-file replacement is atomic_file::write_file.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::util {

[[nodiscard]] Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Writes all bytes to fd, retrying after EINTR; a write that accepts nothing is an error.
[[nodiscard]] Result<void, IoError> write_all(int fd, std::string_view bytes);

// Renames `from` to `to` unless `to` exists (then EEXIST). Some file systems
// (several network ones) refuse RENAME_NOREPLACE; a hard link followed by
// removing `from` gives the same guarantee there.
[[nodiscard]] Result<void, IoError> rename_noreplace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);
// The same relative to open folders (AT_FDCWD for the working folder).
[[nodiscard]] Result<void, IoError> rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                                                        const std::string& to);

// fsync of a directory, so that a rename in it survives a power loss.
[[nodiscard]] Result<void, IoError> fsync_dir(const std::filesystem::path& dir);

bool is_valid_utf8(std::string_view text);
// Each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// The same, keeping the text's own storage when it is valid already.
std::string lossy_utf8_moved(std::string&& text);

}  // namespace vornelic::util
