#pragma once
// The one downloader of files from the maker's model server (models, the
// inference runtime's archive, the basemap pack): skips files already
// installed, streams each missing one into a temporary file of its own, proves
// it by size and SHA-256 and only then renames it into place, and stops at the
// first failure. The runtime's library is taken out of its archive and proven
// by its own digest; the archive is removed afterwards.
//
// Several downloads of one target never write into each other: each has its own
// temporary name, and within the process one download per target runs at a time
// (a second one waits, then finds the file installed). A transfer that connects
// too slowly or stalls ends with a network failure, and a cancellation ends it
// even while nothing arrives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/compute/cancel_flag.h"
#include "core/download/model_files.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::model_download {

enum class FailureCode { network, checksum, disk, cancelled };
std::string_view code_name(FailureCode code);

struct DownloadFailure {
  std::string file;
  std::string message;
  FailureCode code = FailureCode::network;
};

// started {files, total_bytes}, progress {file, downloaded_bytes, total_bytes},
// file_done {file, skipped}, failed {file, code, message}, finished.
struct DownloadEvent {
  enum class Kind { started, progress, file_done, failed, finished };
  Kind kind = Kind::started;
  std::string file;
  std::uint64_t files = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool skipped = false;
  FailureCode code = FailureCode::network;
  std::string message;
};
json::Value to_json(const DownloadEvent& event);

// Receives each event in order, on the downloading thread.
using EventSink = std::function<void(const DownloadEvent&)>;

struct DownloadLimits {
  std::chrono::milliseconds connect{15'000};
  // A transfer that moves no byte for this long is abandoned.
  std::chrono::milliseconds stall{30'000};
  // Nor one whose average since it began falls below this rate once the
  // grace has passed: a drip of a few bytes a second never stalls, and would
  // otherwise run for months.
  std::uint64_t min_average_bytes_per_s = 4096;
  std::chrono::milliseconds rate_grace{60'000};
};

// Blocks until every file of the set is installed or the first failure; run it
// off the main thread.
[[nodiscard]] Result<void, DownloadFailure> download_files(const ModelSet& set, const EventSink& events,
                                                           const compute::CancelFlag& cancel,
                                                           const DownloadLimits& limits = {});

// The command's reply: null, or {"code", "file", "message"}.
json::Value error_payload(const Result<void, DownloadFailure>& result);

}  // namespace vornelic::model_download
