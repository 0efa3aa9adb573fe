#pragma once
// Operation segment files of one device folder: "<seq, 10+ digits>.ops.ndjson",
// numbered one above the highest present, written once and never changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::oplog::writer {

inline constexpr std::string_view kSegmentSuffix = ".ops.ndjson";

// At least 10 ASCII digits then ".ops.ndjson", value within 64 bits.
std::optional<std::uint64_t> parse_segment_name(std::string_view name);
// Zero-padded to 10 digits; longer numbers are written in full.
std::string segment_name(std::uint64_t seq);

// The most a segment read may load. A segment holds at most 500 ops, and the
// largest of those (a setting, at most 64 KiB) keep it near 33 MiB; a file past
// this was not written by a device of the library.
inline constexpr std::size_t kSegmentMaxBytes = 64 * 1024 * 1024;

// The segments of the device folder `relative_dir` beneath the library root,
// sorted ascending; a missing folder lists as empty. The folder is opened
// without following links.
[[nodiscard]] Result<std::vector<std::uint64_t>, IoError> list_segment_seqs(const std::filesystem::path& root,
                                                                          std::string_view relative_dir);

// Writes `content` as the folder's next segment through share_file::write_new.
[[nodiscard]] Result<void, IoError> write_next_segment(const std::filesystem::path& root, std::string_view relative_dir,
                                                       std::string_view content);

}  // namespace vornelic::oplog::writer
