#pragma once
// Whole-file reads and crash-safe whole-file replacement.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::util {

// An I/O failure together with the path the failing step worked on.
struct PathIoError {
  std::filesystem::path path;
  IoError error;
};

[[nodiscard]] Result<std::string, IoError> read_file(const std::filesystem::path& path);

struct ReplaceOptions {
  std::filesystem::path temp_path{};  // empty: "<target>.tmp"
  std::optional<mode_t> mode{};     // applied to the temp file explicitly (ignores the umask)
};

// Replaces `target` with `bytes` so that a reader (or a power loss) sees either the
// old file or the whole new one, never an empty or partial file: write a temp file
// beside it, fsync it, rename it over the target, fsync the folder.
// A failure names the temp path; the temp file is left behind, the target intact.
[[nodiscard]] Result<void, PathIoError> replace_file(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     const ReplaceOptions& options = {});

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
