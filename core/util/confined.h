#pragma once
// The one place where paths that come from the catalog, other devices or the web
// page are turned into open files: confined to a root, never through "..", an
// absolute component or a symbolic link.
#include <filesystem>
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

// Creates the folders of `relative` beneath `root` as needed (mode 0777 before the
// umask), never through a symbolic link, and opens the last one. An empty
// `relative` opens the root.
[[nodiscard]] Result<UniqueFd, IoError> make_dirs_beneath(const std::filesystem::path& root, std::string_view relative);

// Reads a whole file confined to the root.
[[nodiscard]] Result<std::string, IoError> read_beneath(const std::filesystem::path& root, std::string_view relative);

}  // namespace vornelic::util
