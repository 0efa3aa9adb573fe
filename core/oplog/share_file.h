#pragma once
// Files other devices read are written once: complete under their final name or
// not there at all, and never replaced.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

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

// One file of a batch for write_new_batch.
struct NewFile {
  std::string_view relative_dir;
  std::string_view name;
  std::string_view content;
};

// Runs one(i) once for every i below count, in any order and on any threads,
// and returns when all have run.
using ForEach = std::function<void(std::size_t count, const std::function<void(std::size_t)>& one)>;
void one_by_one(std::size_t count, const std::function<void(std::size_t)>& one);

// write_new_at for many files, each folder opened and flushed once for the
// batch instead of once per file. Each file is written, flushed and renamed
// into place as write_new does it (never replacing, its temporary locked until
// its rename and removed when a step fails), so a reader never sees a partial
// file and a process killed on the way leaves complete files and temporaries
// only; a file that fails costs only itself. The folders are flushed after the
// last rename: once this returns, every file reported written stands. Results
// in the order of `files`.
[[nodiscard]] std::vector<Result<WriteOutcome, IoError>> write_new_batch(const std::filesystem::path& root,
                                                                        std::span<const NewFile> files,
                                                                        const ForEach& for_each = one_by_one);

}  // namespace vornelic::oplog::share_file
