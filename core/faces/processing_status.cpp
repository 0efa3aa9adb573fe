/*
 * Converts the record of a face pass to and from JSON, keeps it in the library's device settings,
 * and corrects a running phase whose scan has ended. Loads go through load_processing_status and
 * writes through store_processing_record. shown_processing_status corrects only its own copy;
 * processing_status builds on it and writes that copy back when it differs from the stored phase.
 */
#include "core/faces/processing_status.h"

#include <limits>

#include "core/library/library.h"

namespace vornelic::faces {
namespace {

// Indexed by the value of ProcessingPhase::Kind, so the order must match the enum. The names are
// also the stored form: from_json rejects a record holding any other name.
constexpr const char* kPhaseNames[] = {"not_started", "scanning", "clustering", "idle"};

// Unsigned values are read as such, because one above the signed 64-bit maximum would not fit the
// second branch. 4294967296 is refused rather than cut down to 0, and a fraction such as 3.0 is no
// integer here.
std::optional<std::uint32_t> read_u32(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

json::Value FaceProcessingStatus::to_json() const {
  json::Value p = json::Value::object();
  p["phase"] = kPhaseNames[static_cast<int>(phase.kind)];
  if (phase.kind == ProcessingPhase::Kind::scanning || phase.kind == ProcessingPhase::Kind::clustering) {
    p["done"] = phase.done;
    p["total"] = phase.total;
  }
  json::Value v = json::Value::object();
  v["phase"] = std::move(p);
  v["last_run_unix_ms"] = last_run_unix_ms ? json::Value(*last_run_unix_ms) : json::Value(nullptr);
  return v;
}

std::optional<FaceProcessingStatus> FaceProcessingStatus::from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto phase = value.find("phase");
  if (phase == value.end() || !phase->is_object()) return std::nullopt;
  const auto name = phase->find("phase");
  if (name == phase->end() || !name->is_string()) return std::nullopt;
  FaceProcessingStatus s;
  bool known = false;
  for (int i = 0; i < 4; ++i) {
    if (name->get_ref<const std::string&>() == kPhaseNames[i]) {
      s.phase.kind = static_cast<ProcessingPhase::Kind>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // Mirrors to_json, which writes the counts for these two phases alone. One missing or
  // out-of-range count rejects the whole record; for the other phases stray counts are ignored and
  // stay 0.
  if (s.phase.kind == ProcessingPhase::Kind::scanning || s.phase.kind == ProcessingPhase::Kind::clustering) {
    const auto done = read_u32(*phase, "done"), total = read_u32(*phase, "total");
    if (!done || !total) return std::nullopt;
    s.phase.done = *done, s.phase.total = *total;
  }
  const auto last = value.find("last_run_unix_ms");
  if (last != value.end() && !last->is_null()) {
    if (!last->is_number_integer()) return std::nullopt;
    // Beyond this limit the signed read below would not hold the value. Negative times pass.
    if (last->is_number_unsigned() && last->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    s.last_run_unix_ms = last->get<std::int64_t>();
  }
  return s;
}

FaceProcessingStatus load_processing_status(const library::Library& library) {
  const auto stored = library.device_settings.get(kProcessingSetting);
  if (!stored) return {};
  return FaceProcessingStatus::from_json(*stored).value_or(FaceProcessingStatus{});
}

Result<void, library::LibraryError> store_processing_record(library::Library& library,
                                                            const FaceProcessingStatus& status) {
  return library.device_settings.set(kProcessingSetting, status.to_json());
}

Result<void, library::LibraryError> store_processing_status(library::Library& library, const ProcessingPhase& phase) {
  // Loaded first so that last_run_unix_ms survives the write; if the stored record cannot be
  // parsed, the default takes its place.
  FaceProcessingStatus s = load_processing_status(library);
  s.phase = phase;
  return store_processing_record(library, s);
}

ShownProcessingStatus shown_processing_status(const library::Library& library, bool scan_running) {
  ShownProcessingStatus shown{load_processing_status(library)};
  const auto kind = shown.status.phase.kind;
  const bool live = kind == ProcessingPhase::Kind::scanning || kind == ProcessingPhase::Kind::clustering;
  // With no scan running, scanning 40 of 100 becomes idle with 0 and 0, while the last run is
  // kept.
  if (!live || scan_running) return shown;
  shown.status.phase = ProcessingPhase::idle();
  shown.leftover = true;
  return shown;
}

Result<FaceProcessingStatus, std::string> processing_status(library::Library& library, bool scan_running) {
  ShownProcessingStatus shown = shown_processing_status(library, scan_running);
  if (!shown.leftover) return shown.status;
  // A failed store returns the error instead of the status; after a successful one the next call
  // finds idle and writes nothing.
  if (auto stored = store_processing_record(library, shown.status); !stored) return fail(stored.error().display());
  return shown.status;
}

}  // namespace vornelic::faces
