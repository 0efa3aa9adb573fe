#pragma once
// This device's side of the op log in its catalog: the stored clock, the outbox,
// field clocks, waiting ops, cursors and the paths other devices named. Every
// function runs on the caller's connection, inside its transaction if it holds one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/oplog/hlc.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

using library::LibraryError;
using library::db::Connection;


// Catalog statements whose failures come back as LibraryError::Database.
[[nodiscard]] Result<library::db::Statement, LibraryError> prepare(Connection& conn, std::string_view sql);
[[nodiscard]] Result<void, LibraryError> run(library::db::Statement& st);
[[nodiscard]] Result<bool, LibraryError> step(library::db::Statement& st);

// Unsigned values are stored signed: clamped to 2^63-1, a negative reads as 0.
std::int64_t clamp_to_stored(std::uint64_t v);
std::uint64_t read_stored(std::int64_t v);

struct OutboxStats {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> newest_enqueued_ms;
};

struct RemovedPathRow {
  std::string path;
  std::vector<std::uint8_t> asset_hash;
  std::int64_t removed_ms = 0;
};

struct AssetClockRow {
  std::string entity;
  std::string field;
  std::string hlc;
  std::int64_t favorite = 0;
  std::optional<std::int64_t> rating;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::string> stack_json;

  // Columns 0..6 in member order.
  static AssetClockRow from_row(const library::db::Statement& st);
};

namespace store {

[[nodiscard]] Result<Hlc, LibraryError> load_clock(Connection& conn, const Uuid& device);
[[nodiscard]] Result<void, LibraryError> save_clock(Connection& conn, const Hlc& hlc);

[[nodiscard]] Result<void, LibraryError> enqueue_outbox(Connection& conn, std::string_view op_json,
                                                        std::uint64_t enqueued_ms);
[[nodiscard]] Result<OutboxStats, LibraryError> outbox_stats(Connection& conn);
[[nodiscard]] Result<OutboxStats, LibraryError> outbox_stats(library::db::Pool& pool);

// True when the row was inserted or raised to the greater (precedence, hlc).
[[nodiscard]] Result<bool, LibraryError> upsert_field_clock(Connection& conn, std::string_view entity,
                                                            std::string_view field, const Hlc& hlc,
                                                            std::int64_t precedence);

// Waits the op, replacing the one of the same entity and field; its age starts
// at `queued_ms` (this device's clock) and no ingest yet.
[[nodiscard]] Result<void, LibraryError> put_pending(Connection& conn, std::string_view entity, std::string_view field,
                                                     std::string_view op_json, std::uint64_t queued_ms);
[[nodiscard]] Result<std::vector<std::string>, LibraryError> take_pending(Connection& conn, std::string_view entity);

// The highest migration version applied to the catalog (0 for none); snapshots
// only travel between catalogs of the same version.
[[nodiscard]] Result<std::int64_t, LibraryError> catalog_version(Connection& conn);

[[nodiscard]] Result<std::uint64_t, LibraryError> cursor_of(Connection& conn, const Uuid& device);
[[nodiscard]] Result<std::map<Uuid, std::uint64_t>, LibraryError> all_cursors(Connection& conn);
// Never moves a cursor backwards.
[[nodiscard]] Result<void, LibraryError> advance_cursor(Connection& conn, const Uuid& device, std::uint64_t seq);

// The highest segment number this device ever wrote into its own folder, kept in
// sync_cursor under "written:<device>" (not a UUID, so no cursor listing sees it):
// a folder emptied from outside must not make the numbering start again.
[[nodiscard]] Result<std::uint64_t, LibraryError> written_mark(Connection& conn, const Uuid& device);
// Never lowers the mark.
[[nodiscard]] Result<void, LibraryError> raise_written_mark(Connection& conn, const Uuid& device, std::uint64_t seq);

[[nodiscard]] Result<std::optional<hash::ContentHash>, LibraryError> asset_hash_of(Connection& conn,
                                                                                    const Uuid& asset_id);
[[nodiscard]] Result<std::optional<Uuid>, LibraryError> asset_id_of_hash(Connection& conn,
                                                                          const hash::ContentHash& hash);

[[nodiscard]] Result<std::vector<RemovedPathRow>, LibraryError> removed_paths(Connection& conn);
// Whether any path other devices named (added or removed) still waits.
[[nodiscard]] Result<bool, LibraryError> named_paths_waiting(Connection& conn);
[[nodiscard]] Result<void, LibraryError> remove_added_path(Connection& conn, std::string_view path);

// A named path that short passes looked for this many times without finding it
// leaves the queue: the whole-tree pass still finds its file should it come.
inline constexpr std::int64_t kAddedPathPasses = 5;
// The most paths one device's ops keep waiting; past it its oldest leave the
// queue (a whole-tree pass looks at every file anyway).
inline constexpr std::int64_t kAddedPathsPerDevice = 10'000;
// Drops each device's oldest waiting paths past kAddedPathsPerDevice; gives how many.
[[nodiscard]] Result<std::uint64_t, LibraryError> bound_added_paths(Connection& conn);
// Counts a pass for each of `absent` (looked for, not there) and drops the paths
// looked for kAddedPathPasses times, in one transaction; gives how many left.
[[nodiscard]] Result<std::uint64_t, LibraryError> age_added_paths(Connection& conn,
                                                                  const std::vector<std::string>& absent);

// People edits naming a face that never arrives would wait for good: each
// device keeps at most this many waiting (its newest by clock), far above the
// faces one person reassigns by hand...
inline constexpr std::int64_t kPendingFacesPerDevice = 10'000;
// ...and one leaves the queue once this many face ingests ran without bringing
// its face, or this long after it began to wait (30 days). A face that comes
// later still brings the person its device's artifact names.
inline constexpr std::int64_t kPendingFaceIngests = 50;
inline constexpr std::uint64_t kPendingFaceAgeMs = 2'592'000'000;
// Drops each device's oldest waiting face ops past kPendingFacesPerDevice; gives how many.
[[nodiscard]] Result<std::uint64_t, LibraryError> bound_pending_faces(Connection& conn);
// Counts a face ingest for every waiting face op and drops those past
// kPendingFaceIngests or kPendingFaceAgeMs at `now_ms`; gives how many left.
[[nodiscard]] Result<std::uint64_t, LibraryError> age_pending_faces(Connection& conn, std::uint64_t now_ms);
// How many face ops and asset ops wait for their face or asset.
struct PendingCounts {
  std::uint64_t faces = 0;
  std::uint64_t assets = 0;
};
[[nodiscard]] Result<PendingCounts, LibraryError> pending_counts(library::db::Pool& pool);
[[nodiscard]] Result<void, LibraryError> remove_removed_path(Connection& conn, std::string_view path);

// Removes a SQLite file and its "-journal", "-wal" and "-shm" companions; missing
// files are skipped, the first other failure stops and names its path.
struct RemoveFailure {
  std::filesystem::path path;
  IoError error;
};
[[nodiscard]] Result<void, RemoveFailure> remove_sqlite_files(const std::filesystem::path& path);
// The same, failing as LibraryError Io at the given path.
[[nodiscard]] Result<void, LibraryError> remove_sqlite_files_at(const std::filesystem::path& path);

}  // namespace store
}  // namespace vornelic::oplog
