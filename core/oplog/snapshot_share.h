#pragma once
// Catalog snapshots on the share: <root>/.vornelic/sync/snapshots holds, per
// snapshot, "<key>.sqlite" (the database) and then "<key>.vector.json" (which
// catalog version it has and which operation files of which devices it holds),
// the key being the publisher's clock as Hlc::sort_key. A snapshot exists for
// readers exactly when its vector does. Each device publishes and removes only
// its own. Everything here is blocking file work confined beneath the library
// root; nothing follows a link.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/oplog/hlc.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

struct SnapshotVector {
  std::int64_t catalog_version = 0;       // the copied catalog's highest migration
  std::map<Uuid, std::uint64_t> devices;  // device -> last operation file included
  bool operator==(const SnapshotVector&) const = default;
};

struct ListedSnapshot {
  Hlc key;
  SnapshotVector vector;
};

namespace snapshot_share {

inline constexpr std::string_view kSnapshotsRelative = ".vornelic/sync/snapshots";
inline constexpr std::string_view kDatabaseSuffix = ".sqlite";
inline constexpr std::string_view kVectorSuffix = ".vector.json";
// The tables a snapshot database holds (with SQLite's own).
inline constexpr std::string_view kTables[] = {"albums",           "album_members",    "people",
                                               "library_settings", "sync_field_clock", "sync_pending"};
// A vector has one short line per device; anything this large was not written
// by a device of the library.
inline constexpr std::size_t kVectorMaxBytes = 1024 * 1024;

// Retention of a device's own snapshots: the three newest always stay, and of
// the usable ones (vector decoded, current catalog version) the newest older
// than 30 days and the oldest within 30 days.
inline constexpr std::size_t kKeepNewest = 3;
inline constexpr std::uint64_t kRetentionAgeMs = 2'592'000'000;

std::string database_name(const Hlc& key);  // "<key>.sqlite"
std::string vector_name(const Hlc& key);    // "<key>.vector.json"

// The pretty two-space form every device writes (no line break at the end).
std::string encode_vector(const SnapshotVector& vector);
// Members in any order, others ignored, each of the two exactly once; the later
// of one device named twice counts. The text says what is wrong otherwise.
[[nodiscard]] Result<SnapshotVector, std::string> decode_vector(std::string_view text);

// Keys of the snapshots present (their vector names), oldest first; a missing
// folder lists as empty.
[[nodiscard]] Result<std::vector<Hlc>, IoError> list_snapshot_keys(const std::filesystem::path& root);
// None when the vector is missing or undecodable (logged).
[[nodiscard]] Result<std::optional<SnapshotVector>, IoError> read_vector(const std::filesystem::path& root,
                                                                         const Hlc& key);
// Every snapshot whose vector reads, oldest first.
[[nodiscard]] Result<std::vector<ListedSnapshot>, IoError> list_snapshots(const std::filesystem::path& root);

// Writes the database, then the vector, each through share_file::write_new (an
// existing file is never replaced). When the vector fails the database stays,
// invisible, until this device's clean-up removes it.
// `between` runs once the database is in place (tests stop the process there).
[[nodiscard]] Result<void, IoError> publish_snapshot(const std::filesystem::path& root, const Hlc& key,
                                                     std::string_view database, const SnapshotVector& vector,
                                                     const std::function<void()>& between = {});

struct RetentionEntry {
  Hlc key;
  std::optional<std::int64_t> catalog_version;  // none: no decodable vector
};

// The keys to remove, newest first. No file work.
std::vector<Hlc> snapshots_to_remove(std::vector<RetentionEntry> entries, std::int64_t catalog_version,
                                     std::uint64_t now_ms);

struct CleanUp {
  std::uint64_t removed = 0;      // snapshots chosen for removal
  std::uint64_t strays = 0;       // own databases without a vector, removed
  std::uint64_t temporaries = 0;  // own temporaries of interrupted writes, removed
};

// Removes this device's old snapshots (both files, vector first), then its own
// databases that have no vector and its own write temporaries last changed more
// than a day before now (a write killed half-way). Other devices' files are
// never touched.
[[nodiscard]] Result<CleanUp, IoError> remove_old_snapshots(const std::filesystem::path& root, const Uuid& device,
                                                            std::int64_t catalog_version, std::uint64_t now_ms);

}  // namespace snapshot_share
}  // namespace vornelic::oplog
