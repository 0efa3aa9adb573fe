#pragma once
// Operation segment files of one device folder: "<seq, 10+ digits>.ops.ndjson",
// numbered one above the highest present, written once and never changed.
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

// Sorted ascending; a missing folder lists as empty.
[[nodiscard]] Result<std::vector<std::uint64_t>, IoError> list_segment_seqs(const std::filesystem::path& dir);

// Writes `content` as the folder's next segment through share_file::write_new.
[[nodiscard]] Result<void, IoError> write_next_segment(const std::filesystem::path& dir, std::string_view content);

}  // namespace vornelic::oplog::writer
