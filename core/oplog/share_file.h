#pragma once
// Files other devices read are written once: complete under their final name or
// not there at all, and never replaced.
#include <filesystem>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::oplog::share_file {

// Opens the folder `relative_dir` beneath the library root, creating it and
// the folders on the way, never through a link and never the library's hidden
// folder itself (on a share that is not mounted it is missing, and a fresh one
// there would hide the real library): then the error reads "the library folder
// of <dir> is not there".
[[nodiscard]] Result<util::UniqueFd, IoError> create_dir(const std::filesystem::path& root,
                                                         std::string_view relative_dir);

// Writes `content` as the new file `relative_dir`/`name` beneath the library
// root: creates the folders on the way (never the library's hidden folder: a
// share that is not mounted gets no fresh one), refuses when the name is taken,
// writes `<name>.tmp-<uuid>` (locked until after the rename, so that a sweep of
// interrupted writes leaves it alone), fsyncs it, renames it into place without
// ever replacing a file, and fsyncs the folder. Every step works beneath the root
// and follows no link. On failure the temporary file is removed.
[[nodiscard]] Result<void, IoError> write_new(const std::filesystem::path& root, std::string_view relative_dir,
                                              std::string_view name, std::string_view content);

enum class WriteOutcome { Written, AlreadyThere };

// write_new, with a file already under that name reported as there instead of
// as a failure (what another device wrote for the same content counts as written).
[[nodiscard]] Result<WriteOutcome, IoError> write_new_at(const std::filesystem::path& root,
                                                         std::string_view relative_dir, std::string_view name,
                                                         std::string_view content);

}  // namespace vornelic::oplog::share_file
