#pragma once
// The share reader: brings the other devices' operation files into this
// device's catalog. Each device folder is read from its cursor on, contiguous
// segments only; each segment is received into the clock, applied through the
// last-writer-wins gate and moves its cursor, all in one catalog transaction.
// Everything on the share was written by other computers: names, numbers and
// contents are checked before use, and nothing outside <root>/.vornelic/sync is
// ever opened.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::reader {

inline constexpr std::string_view kSyncRelative = ".vornelic/sync";

struct DecodedSegment {
  std::vector<UncheckedOp> ops;         // in line order
  std::uint64_t undecodable_lines = 0;  // non-empty lines that did not read, the long ones included
  std::uint64_t long_lines = 0;         // lines past kOpLineMaxBytes, never parsed
  // Settings past their bounds (library::check_setting), dropped as read: their
  // values are what may be large, and apply would refuse them.
  std::uint64_t refused_settings = 0;
};

// Decodes a segment fed in pieces of any size. Splits at every line feed; empty
// lines are skipped without counting, and a last line without a line feed is
// decoded too. A line longer than kOpLineMaxBytes is dropped as it comes, so
// what it holds costs memory only up to that bound.
class SegmentDecoder {
 public:
  void feed(std::string_view bytes);
  DecodedSegment finish() &&;

 private:
  void end_line();
  DecodedSegment out_;
  std::string line_;
  bool long_ = false;
};

DecodedSegment decode_segment(std::string_view bytes);

// Reads and decodes the segment `relative` beneath the root in pieces
// (util::read_beneath_in_pieces), refusing a file larger than kSegmentMaxBytes.
[[nodiscard]] Result<DecodedSegment, IoError> read_segment(const std::filesystem::path& root,
                                                           std::string_view relative);

struct ShareDevice {
  std::string relative_dir;        // ".vornelic/sync/<folder name as listed>"
  std::vector<std::uint64_t> seqs;  // ascending, every segment-named entry
  Uuid device;
  // Numbers taken by an entry that can never be read as that segment (a FIFO, a
  // folder, a link, or a file under another spelling of the number): no device
  // writes there, so a reader steps past them instead of waiting for good.
  std::map<std::uint64_t, std::string> unreadable;  // number -> cause
};

// The device folders of <root>/.vornelic/sync: entries named by a UUID (any of
// its text forms) that are directories themselves; a link is skipped, as are
// the snapshots folder and stray files. A missing sync folder lists as empty.
[[nodiscard]] Result<std::vector<ShareDevice>, IoError> list_share_devices(const std::filesystem::path& root);

struct SegmentRun {
  std::vector<std::uint64_t> seqs;  // cursor + 1, cursor + 2, ... as far as they are there
  bool gap = false;                 // numbers above the cursor exist that are not in seqs
};

SegmentRun next_segment_run(const std::vector<std::uint64_t>& seqs, std::uint64_t cursor);

struct PullStats {
  std::uint64_t segments = 0;
  std::uint64_t applied = 0;
  std::uint64_t waiting = 0;
  std::uint64_t superseded = 0;
  std::uint64_t undecodable_lines = 0;
  std::uint64_t ahead_of_clock = 0;
  std::uint64_t refused_settings = 0;  // past the bounds of a setting  // refused: stamped too far ahead of this device's clock
  std::uint64_t gaps = 0;
  std::uint64_t artifact_ops = 0;
  std::uint64_t refused_segments = 0;  // not a regular file, too large or unreadable
  bool started_from_snapshot = false;
};

// One pull; blocking (run it on the blocking pool), one at a time per library.
// Io when the share cannot be listed or a segment cannot be read for a reason
// that is the share's (it went away); Database for the catalog.
[[nodiscard]] Result<PullStats, library::LibraryError> pull(library::Library& library);

// How a pull takes in the shared analysis results that its ops announced: the
// derived results store's ingest of every kind, which the op log cannot include
// (the library open installs it with the op appliers). Until then, nothing.
using ArtifactIngest = Result<void, library::LibraryError> (*)(library::Library& library);
void set_artifact_ingest(ArtifactIngest ingest);

// Applies the waiting ops whose asset or face has arrived, in a transaction of
// its own; gives how many.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> apply_waiting_ops(library::Library& library);
// After a face ingest: counts it for every waiting people edit and drops those
// that waited too long for their face, with a warning; gives how many went.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> age_waiting_face_ops(library::Library& library);

}  // namespace vornelic::oplog::reader
