#pragma once
// The progress messages of an import or adoption run and the counters a run
// returns: one message per step of the run and one outcome per file.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace vornelic::import {

struct ImportStats {
  std::uint64_t total_files = 0;
  std::uint64_t imported_photos = 0;
  std::uint64_t imported_videos = 0;
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t not_media = 0;
  bool cancelled = false;

  bool operator==(const ImportStats&) const = default;
};

struct ImportEvent {
  enum class Kind { Scanning, Started, FileStarted, FileImported, FileRestored, FileSkipped, FileFailed, FileNotMedia,
                    Finished };
  Kind kind = Kind::Scanning;
  std::uint64_t total_files = 0;  // Started
  std::string path{};             // every file event: the source path
  std::string asset_id{};         // FileImported, FileRestored; FileSkipped's existing asset
  std::string asset_kind{};       // FileImported: "photo" or "video"
  std::string error{};            // FileFailed
  // FileImported from a move whose source could not be removed: both copies are
  // kept, and this says why. Empty otherwise (and then not in the message).
  std::string warning{};
  ImportStats stats{};            // Finished

  static ImportEvent scanning() { return {}; }
  static ImportEvent started(std::uint64_t total);
  static ImportEvent file_started(std::string path);
  static ImportEvent imported(std::string asset_id, std::string path, std::string asset_kind,
                              std::string warning = {});
  static ImportEvent restored(std::string asset_id, std::string path);
  static ImportEvent skipped(std::string path, std::string existing_asset_id);
  static ImportEvent failed(std::string path, std::string error);
  static ImportEvent not_media(std::string path);
  static ImportEvent finished(const ImportStats& stats);

  // The asset an outcome names (imported, restored or skipped), else none.
  std::optional<std::string> asset() const;

  bool operator==(const ImportEvent&) const = default;
};

// Counts one outcome; the run's own messages count nowhere.
void record(ImportStats& stats, const ImportEvent& event);

nlohmann::ordered_json to_json(const ImportStats& stats);
// The message as the interface receives it, "type" first; fails with "path
// contains invalid UTF-8 characters" for a path that is not UTF-8.
[[nodiscard]] Result<nlohmann::ordered_json, std::string> to_json(const ImportEvent& event);
// The debug form quoted by messages about an unexpected outcome.
std::string debug_text(const ImportEvent& event);
std::string debug_text(const ImportStats& stats);

}  // namespace vornelic::import
