#pragma once
// FaceProcessingStatus: this device's record of its face pass, the device
// setting `faces_processing` that the People view polls. Never replicated.
#include <cstdint>
#include <optional>
#include <string>

#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::faces {

inline constexpr std::string_view kProcessingSetting = "faces_processing";

struct ProcessingPhase {
  enum class Kind { not_started, scanning, clustering, idle };
  Kind kind = Kind::not_started;
  std::uint32_t done = 0;   // scanning, clustering
  std::uint32_t total = 0;  // scanning, clustering

  static ProcessingPhase scanning(std::uint32_t done, std::uint32_t total) { return {Kind::scanning, done, total}; }
  static ProcessingPhase idle() { return {Kind::idle, 0, 0}; }
  bool operator==(const ProcessingPhase&) const = default;
};

struct FaceProcessingStatus {
  ProcessingPhase phase{};
  std::optional<std::int64_t> last_run_unix_ms{};
  bool operator==(const FaceProcessingStatus&) const = default;

  json::Value to_json() const;  // {"phase": {"phase": name[, done, total]}, "last_run_unix_ms": n | null}
  // None unless the value has exactly the record's shape and ranges.
  static std::optional<FaceProcessingStatus> from_json(const json::Value& value);
};

// The stored record, or the default when it is missing or unreadable.
FaceProcessingStatus load_processing_status(const library::Library& library);
// The whole record, as the pass writes it.
[[nodiscard]] Result<void, library::LibraryError> store_processing_record(library::Library& library,
                                                                          const FaceProcessingStatus& status);
// A new phase; the stored last run stays.
[[nodiscard]] Result<void, library::LibraryError> store_processing_status(library::Library& library,
                                                                          const ProcessingPhase& phase);
// The record as the interface is shown it: a `scanning` or `clustering` left
// behind by a pass that no longer runs is stored back as `idle`.
[[nodiscard]] Result<FaceProcessingStatus, std::string> processing_status(library::Library& library, bool scan_running);

// The same record from memory alone, for the main thread: such a leftover reads
// as `idle`, and the answer says whether it still has to be stored back (by
// processing_status, off the main thread).
struct ShownProcessingStatus {
  FaceProcessingStatus status;
  bool leftover = false;
};
ShownProcessingStatus shown_processing_status(const library::Library& library, bool scan_running);

}  // namespace vornelic::faces
