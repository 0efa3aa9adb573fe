#pragma once
// The one place where paths that come from the catalog, other devices or the web
// page are turned into open files: confined to a root, never through "..", an
// absolute component or a symbolic link.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::util {

// True when `relative` has only plain components (no "", ".", ".." or leading "/").
bool is_plain_relative(std::string_view relative);

// Opens `relative` beneath `root` (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
// on kernels without openat2, a walk with O_NOFOLLOW per component). EXDEV/ELOOP/
// EINVAL mean the path tried to leave the root.
[[nodiscard]] Result<UniqueFd, IoError> open_beneath(const std::filesystem::path& root, std::string_view relative,
                                                     int flags, unsigned mode = 0);

// The same open with the OS error kept as it is, for callers that tell the
// causes apart: EINVAL for a path that is not plain, ELOOP for a link on the
// way, EXDEV for one that leaves the root.
[[nodiscard]] Result<UniqueFd, int> open_beneath_os(const std::filesystem::path& root, std::string_view relative,
                                                    int flags, unsigned mode = 0);

// Creates the folders of `relative` beneath `root` as needed (mode 0777 before the
// umask), never through a symbolic link, and opens the last one. An empty
// `relative` opens the root.
[[nodiscard]] Result<UniqueFd, IoError> make_dirs_beneath(const std::filesystem::path& root, std::string_view relative);

// A regular file opened for reading, with its size when opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file beneath the root for reading. The open does not block
// (a FIFO planted in the library answers at once) and follows no link; the
// descriptor is switched back to blocking reads. A folder is refused with
// EISDIR, anything else that is not a regular file (FIFO, device, socket) with
// EACCES and the text "not a regular file".
[[nodiscard]] Result<RegularFile, IoError> open_regular_beneath(const std::filesystem::path& root,
                                                                std::string_view relative);

// Reads a whole regular file beneath the root, refusing one larger than
// `max_bytes` (EFBIG) before reading, and stopping there should it grow while
// being read. Every library file that other computers can write is read so:
// each kind with a limit that fits it.
[[nodiscard]] Result<std::string, IoError> read_beneath(const std::filesystem::path& root, std::string_view relative,
                                                        std::size_t max_bytes);
// read_beneath that asks `admit` with the file's size once it is open and
// within the limit; a file it refuses is left unread (nullopt).
[[nodiscard]] Result<std::optional<std::string>, IoError> read_beneath_if(
    const std::filesystem::path& root, std::string_view relative, std::size_t max_bytes,
    const std::function<bool(std::uint64_t size)>& admit);

// read_beneath that hands the file to `piece` as it is read (64 KiB at a
// time) instead of holding it whole.
[[nodiscard]] Result<void, IoError> read_beneath_in_pieces(const std::filesystem::path& root,
                                                           std::string_view relative, std::size_t max_bytes,
                                                           const std::function<void(std::string_view)>& piece);

// Whether a failure of read_beneath is the entry's own doing (its kind, its
// size, a link, a missing permission) rather than the file system failing to
// answer: a reader leaves such an entry out and goes on with the others.
bool refused_entry(const IoError& e);

// Removes the file `relative` beneath the root. Its folders are walked without
// following links, and a link in the last place is removed itself, never what
// it points to.
[[nodiscard]] Result<void, IoError> remove_beneath(const std::filesystem::path& root, std::string_view relative);

// Calls `each` (the folder's descriptor, the entry's name, whether it is a
// regular file itself, not a link to one) for every entry but "." and ".." of
// the folder `relative_dir` beneath the root, opened without following links;
// false when the folder is missing.
[[nodiscard]] Result<bool, IoError> for_each_entry_beneath(const std::filesystem::path& root,
                                                           std::string_view relative_dir,
                                                           const std::function<void(int, const char*, bool)>& each);

}  // namespace vornelic::util
