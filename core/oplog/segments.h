#pragma once
// Operation segment files of one device folder: "<seq, 10+ digits>.ops.ndjson",
// numbered one above the highest ever written, written once and never changed.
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

// Cursors and the written mark are stored as signed 64-bit integers, so a number
// above this could be written but never recorded as read: such names are not
// segments, and a folder whose numbers reach it takes no further segment.
inline constexpr std::uint64_t kSegmentSeqMax = 0x7FFFFFFFFFFFFFFFull;

// At least 10 ASCII digits then ".ops.ndjson", value within 64 bits.
std::optional<std::uint64_t> parse_segment_name(std::string_view name);
// Zero-padded to 10 digits; longer numbers are written in full.
std::string segment_name(std::uint64_t seq);

// The most a segment read may load. A segment holds at most 500 ops, and the
// largest of those (a setting, at most 64 KiB) keep it near 33 MiB; a file past
// this was not written by a device of the library.
inline constexpr std::size_t kSegmentMaxBytes = 64 * 1024 * 1024;
// The longest op line a reader parses. The largest ops a device makes (a rule
// or a setting at its 64 KiB bound, an edit stack of the most steps of the
// largest kind) stay far below it; a longer line was not written by a device
// of the library, and is dropped unparsed (a JSON document costs many times
// its text in memory).
inline constexpr std::size_t kOpLineMaxBytes = 1024 * 1024;

// One entry of a device folder whose name parses as a segment within the range.
struct SegmentEntry {
  std::uint64_t seq = 0;
  std::string name;      // as listed (a longer zero padding than ours is possible)
  bool regular = false;  // a regular file, not followed through a link
  bool canonical() const { return name == segment_name(seq); }
};

// Every segment-named entry of the device folder `relative_dir` beneath the
// library root, whatever its kind, sorted by number; a missing folder lists as
// empty. The folder is opened without following links.
[[nodiscard]] Result<std::vector<SegmentEntry>, IoError> list_segment_entries(const std::filesystem::path& root,
                                                                            std::string_view relative_dir);

// The numbers of the folder's segments that are regular files, ascending.
[[nodiscard]] Result<std::vector<std::uint64_t>, IoError> list_segment_seqs(const std::filesystem::path& root,
                                                                          std::string_view relative_dir);

// A number this far above the highest this device ever wrote into its folder
// was not written by it (another computer planted it): counting on from it would
// leave a gap no reader steps over, or use the numbers up.
inline constexpr std::uint64_t kOwnSeqSlack = 1'000'000;
// Whether `seq` in this device's own folder can be one of its own segments.
bool own_seq(std::uint64_t seq, std::uint64_t written_mark);

// Writes `content` as the folder's next segment through share_file::write_new and
// gives its number. With `written_mark`, the highest number this device ever
// recorded writing there: one above the run of segment-named entries (of any
// kind) that goes on without a gap from the mark, so that neither a folder
// emptied from outside gets an old number again nor an entry planted beyond a
// gap leaves a number no one writes. Without a mark (0): one above the highest
// own (own_seq) entry. Entries not counted are left alone and logged. Past
// kSegmentSeqMax nothing is written (EOVERFLOW), numbers never wrap.
[[nodiscard]] Result<std::uint64_t, IoError> write_next_segment(const std::filesystem::path& root,
                                                                std::string_view relative_dir,
                                                                std::string_view content,
                                                                std::uint64_t written_mark = 0);

}  // namespace vornelic::oplog::writer

namespace vornelic::oplog::prune {

// Leftover temporaries of an interrupted write older than this are removed.
inline constexpr std::uint64_t kTemporaryMaxAgeMs = 24ull * 3600 * 1000;

// Whether the entry `name` of the folder open as `dir_fd` was last changed more
// than kTemporaryMaxAgeMs before `now_ms` (false when it cannot be looked at).
bool older_than_a_day(int dir_fd, const char* name, std::uint64_t now_ms);

// Removes this device's segments numbered at or below `limit`, never the newest
// one. Only regular files under their canonical name are removed: anything else
// named like a segment is not ours and stays; a segment already gone is
// skipped. The first other failed deletion ends the call with its error.
[[nodiscard]] Result<std::uint64_t, IoError> remove_segments_through(const std::filesystem::path& root,
                                                                     std::string_view relative_dir,
                                                                     std::uint64_t limit);

// Removes the folder's "<segment>.tmp-<uuid>" files last changed more than a day
// before `now_ms` (left by a write that was killed); gives how many.
[[nodiscard]] Result<std::uint64_t, IoError> remove_stale_temporaries(const std::filesystem::path& root,
                                                                      std::string_view relative_dir,
                                                                      std::uint64_t now_ms);

}  // namespace vornelic::oplog::prune
