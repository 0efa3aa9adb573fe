#pragma once
// Copying an original into place: the copy is written under a hidden temporary
// name in the destination folder, flushed to stable storage with the source's
// access and modification times, and only then given its final name, never replacing a
// file. A failed or interrupted copy therefore never leaves a partial file
// under a name that a later scan would take for a photo.
#include <filesystem>
#include <string>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::import::copy {

// Creates the target's missing folders (0777 before the umask), then copies.
// "File exists" when the target is there already; the source is never changed.
[[nodiscard]] Result<void, IoError> copy_preserving_mtime(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// The same into the open folder `dir_fd` under `name`; `shown_target` names the
// target in warnings.
[[nodiscard]] Result<void, IoError> copy_into(const std::filesystem::path& from, int dir_fd, const std::string& name,
                                              const std::filesystem::path& shown_target);

}  // namespace vornelic::import::copy
