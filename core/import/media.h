#pragma once
// The file facts the per-file import records beside the content: the MIME type
// of a recognised format and the modification time.
#include <cstdint>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/thumb_cache/sniff.h"

namespace vornelic::import {

// The asset's MIME type: by format code; PNG or JPEG told apart by the head's
// signature; a video by its file name's extension ("video/quicktime" for an
// unknown one or none).
std::string media_mime(thumb_cache::SourceKind format, std::string_view head, const std::filesystem::path& path);

// The modification time (links followed) in Unix milliseconds; none when it
// cannot be read, lies before 1970 or does not fit.
std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);
// The same from metadata already read.
std::optional<std::int64_t> mtime_ms_of(const struct stat& st);
std::optional<std::int64_t> mtime_ms_of(const struct timespec& mtime);

}  // namespace vornelic::import
