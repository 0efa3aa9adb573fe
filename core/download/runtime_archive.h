#pragma once
// Taking the runtime library out of its downloaded archive (a gzip-compressed
// tar file or a zip file) into an open temporary file beside the archive.
#include <filesystem>
#include <string>

#include "core/download/model_files.h"
#include "core/util/result.h"

namespace vornelic::model_download {

enum class ExtractFailure { no_member, unreadable, cannot_open };

struct ExtractError {
  ExtractFailure kind = ExtractFailure::unreadable;
  std::string text;
};

// Writes the archive's first entry whose path (less one leading "./") equals
// package.member_path, component by component, to the empty file `out_fd`
// (the caller flushes it). Nothing else of the archive touches the disk.
[[nodiscard]] Result<void, ExtractError> extract_member(const std::filesystem::path& archive,
                                                        const RuntimePackage& package, int out_fd);

}  // namespace vornelic::model_download
