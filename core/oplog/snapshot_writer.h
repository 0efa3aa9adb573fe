#pragma once
// Publishing this device's catalog snapshot: at most one a day per device, none
// while this catalog has read no operation file or the newest snapshot on the
// share already has its version and cursors. The catalog is first brought level
// with the share (pull, flush, pull), copied with VACUUM INTO into a build file
// beside it, reduced to the six tables that carry no local asset ids (albums,
// members, people with a clock, settings, field clocks, waiting ops; the state
// of assets and faces travels as waiting ops made from their clocks), compacted,
// and published under a key drawn from this device's clock after the copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/oplog/hlc.h"
#include "core/oplog/op.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::snapshot_writer {

inline constexpr std::string_view kBuildFileName = "snapshot-building.sqlite";
inline constexpr std::uint64_t kSpacingMs = 86'400'000;

struct SnapshotOutcome {
  enum class Kind { Recent, NotNeeded, Written };
  Kind kind = Kind::NotNeeded;
  std::optional<Hlc> key;  // Written only
};

struct WriteOptions {
  // Called at named points of the run ("copied", "built", "published_database")
  // so that tests can stop the process there.
  std::function<void(std::string_view)> at_stage;
};

// Blocking: run it on the blocking pool. Takes the pull and flush locks through
// the pull and the flush it runs. Io names the snapshots folder (listing,
// reading the newest vector, publishing) or the build file; Database for SQL.
[[nodiscard]] Result<SnapshotOutcome, library::LibraryError> write_snapshot(library::Library& library,
                                                                           const WriteOptions& options = {});

// One waiting op made from a field clock, on the build file's transaction; a
// clock text or entity that does not parse gives none (no failure).
[[nodiscard]] Result<void, library::LibraryError> pending_from_clocks(library::db::Connection& build,
                                                                      std::string_view entity, std::string_view hlc,
                                                                      const OpValue& value);

}  // namespace vornelic::oplog::snapshot_writer
