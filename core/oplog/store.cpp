/*
 * Reads and writes the sync tables of the catalog, mostly with one prepared statement per call.
 * The rules for merging sit in the SQL itself: clocks, cursors and marks only rise, so a repeated
 * or late call leaves them as they are. Two queues, waiting paths and waiting face ops, are kept
 * short in two ways, by a limit per device (the bound functions) and by tries or age (the age
 * functions). The age functions open their own transaction to count and drop together; the others
 * leave that to the caller.
 */
#include "core/oplog/store.h"

#include <cerrno>
#include <unistd.h>

#include "core/library/db/transaction.h"

namespace vornelic::oplog {

using library::db::Statement;


Result<Statement, LibraryError> prepare(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  return std::move(*st);
}

Result<void, LibraryError> run(Statement& st) {
  VORNELIC_TRY_VOID(st.run());
  return {};
}

Result<bool, LibraryError> step(Statement& st) {
  auto r = st.step();
  if (!r) return fail(r.error());
  return *r;
}

// Without the limit a value above the signed range would be stored as a negative number, and
// read_stored would give it back as 0.
std::int64_t clamp_to_stored(std::uint64_t v) {
  return v > kStoredWallMax ? static_cast<std::int64_t>(kStoredWallMax) : static_cast<std::int64_t>(v);
}
std::uint64_t read_stored(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The columns are read by position, so each SELECT that feeds this must keep the order entity,
// field, hlc, favorite, rating, deleted_at, stack_json. A null favorite becomes 0, while the last
// three keep null as an empty optional.
AssetClockRow AssetClockRow::from_row(const Statement& st) {
  AssetClockRow r;
  r.entity = st.column_text(0);
  r.field = st.column_text(1);
  r.hlc = st.column_text(2);
  r.favorite = st.is_null(3) ? 0 : st.column_int64(3);
  r.rating = st.column_opt_int64(4);
  r.deleted_at = st.column_opt_int64(5);
  r.stack_json = st.column_opt_text(6);
  return r;
}

namespace store {

// A missing row is an error and not a clock at zero, which could give out times this device has
// already used. The device is not stored in the row; the caller supplies it.
Result<Hlc, LibraryError> load_clock(Connection& conn, const Uuid& device) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT wall_ms, counter FROM sync_clock WHERE id = 1"));
  if (!VORNELIC_TRY(step(st))) return fail(LibraryError::database("the clock row of sync_clock is missing"));
  std::int64_t wall = st.column_int64(0);
  std::int64_t counter = st.column_int64(1);
  // A counter out of range is refused because the cast below would cut it: 4,294,967,296 would
  // silently become 0.
  if (counter < 0 || counter > static_cast<std::int64_t>(kCounterMax))
    return fail(LibraryError::database("the stored clock counter " + std::to_string(counter) +
                                       " does not fit 32 bits"));
  return Hlc{read_stored(wall), static_cast<std::uint32_t>(counter), device};
}

// This only updates, so the row with id 1 must already exist; the device of the clock is not
// saved.
Result<void, LibraryError> save_clock(Connection& conn, const Hlc& hlc) {
  auto st = VORNELIC_TRY(prepare(conn, "UPDATE sync_clock SET wall_ms = ?1, counter = ?2 WHERE id = 1"));
  st.bind(1, clamp_to_stored(hlc.wall_ms)).bind(2, static_cast<std::int64_t>(hlc.counter));
  return run(st);
}

Result<void, LibraryError> enqueue_outbox(Connection& conn, std::string_view op_json, std::uint64_t enqueued_ms) {
  auto st = VORNELIC_TRY(prepare(conn, "INSERT INTO sync_outbox (op_json, enqueued_ms) VALUES (?1, ?2)"));
  st.bind(1, op_json).bind(2, clamp_to_stored(enqueued_ms));
  return run(st);
}

Result<OutboxStats, LibraryError> outbox_stats(Connection& conn) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT COUNT(*), MAX(enqueued_ms) FROM sync_outbox"));
  OutboxStats s;
  // The aggregate gives one row even for an empty outbox, with a count of 0 and a null maximum,
  // which leaves newest_enqueued_ms unset.
  if (VORNELIC_TRY(step(st))) {
    s.count = read_stored(st.column_int64(0));
    if (auto newest = st.column_opt_int64(1)) s.newest_enqueued_ms = read_stored(*newest);
  }
  return s;
}

Result<OutboxStats, LibraryError> outbox_stats(library::db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return outbox_stats(**conn);
}

// The pairs are compared left to right: precedence 1 beats a stored precedence 0 even with an
// older clock, and the clocks decide only when precedences are equal. They are compared as text,
// so sort_key must order as the clocks do. An equal pair changes no row, so applying the same op
// twice gives false the second time.
Result<bool, LibraryError> upsert_field_clock(Connection& conn, std::string_view entity, std::string_view field,
                                              const Hlc& hlc, std::int64_t precedence) {
  auto st = VORNELIC_TRY(prepare(conn,
                                 "INSERT INTO sync_field_clock (entity, field, hlc, precedence) VALUES (?1, ?2, ?3, ?4)\n"
                                 "ON CONFLICT (entity, field)\n"
                                 "DO UPDATE SET hlc = excluded.hlc, precedence = excluded.precedence\n"
                                 "WHERE (excluded.precedence, excluded.hlc)\n"
                                 "> (sync_field_clock.precedence, sync_field_clock.hlc)"));
  st.bind(1, entity).bind(2, field).bind(3, hlc.sort_key()).bind(4, precedence);
  VORNELIC_TRY_VOID(run(st));
  return conn.changes() != 0;
}

Result<void, LibraryError> put_pending(Connection& conn, std::string_view entity, std::string_view field,
                                       std::string_view op_json, std::uint64_t queued_ms) {
  // Setting ingests back to 0 matters for face ops: age_pending_faces counts from there, so a
  // newer op for the same face gets its full number of tries.
  auto st = VORNELIC_TRY(prepare(conn,
                                 "INSERT INTO sync_pending (entity, field, op_json, queued_ms) VALUES (?1, ?2, ?3, ?4)\n"
                                 "ON CONFLICT (entity, field) DO UPDATE SET op_json = excluded.op_json,\n"
                                 "  queued_ms = excluded.queued_ms, ingests = 0"));
  st.bind(1, entity).bind(2, field).bind(3, op_json).bind(4, clamp_to_stored(queued_ms));
  return run(st);
}

Result<std::vector<std::string>, LibraryError> take_pending(Connection& conn, std::string_view entity) {
  // Reading and deleting are one statement, so an op cannot be returned and also stay in the
  // queue. If the caller's transaction rolls back, the ops are waiting again.
  auto st = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_pending WHERE entity = ?1 RETURNING op_json"));
  st.bind(1, entity);
  std::vector<std::string> ops;
  while (VORNELIC_TRY(step(st))) ops.push_back(st.column_text(0));
  return ops;
}

Result<std::int64_t, LibraryError> catalog_version(Connection& conn) {
  // MAX over an empty table gives one row holding null, which COALESCE turns into 0.
  auto st = VORNELIC_TRY(prepare(conn, "SELECT COALESCE(MAX(version), 0) FROM _catalog_migrations"));
  if (!VORNELIC_TRY(step(st))) return std::int64_t{0};
  return st.column_int64(0);
}

Result<std::uint64_t, LibraryError> cursor_of(Connection& conn, const Uuid& device) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT last_seq FROM sync_cursor WHERE device = ?1"));
  st.bind(1, device.to_string());
  // A device without a row reads as 0, the same as one whose stored cursor is 0.
  if (!VORNELIC_TRY(step(st))) return std::uint64_t{0};
  return read_stored(st.column_int64(0));
}

Result<std::map<Uuid, std::uint64_t>, LibraryError> all_cursors(Connection& conn) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT device, last_seq FROM sync_cursor"));
  std::map<Uuid, std::uint64_t> out;
  // Keys that are not UUIDs are skipped, which keeps the "written:" rows out. The map is sorted by
  // device, so comparing two listings does not depend on row order.
  while (VORNELIC_TRY(step(st)))
    if (auto d = Uuid::parse(st.column_text(0))) out[*d] = read_stored(st.column_int64(1));
  return out;
}

// A stored 7 stays 7 when 5 arrives and becomes 9 when 9 does, so segments reported out of order
// do no harm.
Result<void, LibraryError> advance_cursor(Connection& conn, const Uuid& device, std::uint64_t seq) {
  auto st = VORNELIC_TRY(prepare(conn,
                                 "INSERT INTO sync_cursor (device, last_seq) VALUES (?1, ?2)\n"
                                 "ON CONFLICT (device) DO UPDATE SET last_seq = MAX(last_seq, excluded.last_seq)"));
  st.bind(1, device.to_string()).bind(2, clamp_to_stored(seq));
  return run(st);
}

namespace {
// The prefix gives the mark its own row beside the plain cursor of the same device; the read and
// the raise both build the key here, so they meet on the same row.
std::string written_key(const Uuid& device) { return "written:" + device.to_string(); }
}  // namespace

Result<std::uint64_t, LibraryError> written_mark(Connection& conn, const Uuid& device) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT last_seq FROM sync_cursor WHERE device = ?1"));
  st.bind(1, written_key(device));
  if (!VORNELIC_TRY(step(st))) return std::uint64_t{0};
  return read_stored(st.column_int64(0));
}

Result<void, LibraryError> raise_written_mark(Connection& conn, const Uuid& device, std::uint64_t seq) {
  auto st = VORNELIC_TRY(prepare(conn,
                                 "INSERT INTO sync_cursor (device, last_seq) VALUES (?1, ?2)\n"
                                 "ON CONFLICT (device) DO UPDATE SET last_seq = MAX(last_seq, excluded.last_seq)"));
  st.bind(1, written_key(device)).bind(2, clamp_to_stored(seq));
  return run(st);
}

// An unknown asset, a hash column that is not a blob and a blob of another length all give an
// empty result; only SQL failures are errors.
Result<std::optional<hash::ContentHash>, LibraryError> asset_hash_of(Connection& conn, const Uuid& asset_id) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT original_hash FROM assets WHERE id = ?1"));
  st.bind(1, asset_id.to_string());
  if (!VORNELIC_TRY(step(st)) || st.column_type(0) != library::db::ColumnType::Blob)
    return std::optional<hash::ContentHash>{};
  auto bytes = st.column_blob(0);
  if (bytes.size() != 32) return std::optional<hash::ContentHash>{};
  hash::ContentHash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return std::optional<hash::ContentHash>{h};
}

Result<std::optional<Uuid>, LibraryError> asset_id_of_hash(Connection& conn, const hash::ContentHash& hash) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT id FROM assets WHERE original_hash = ?1"));
  st.bind_blob(1, hash.bytes);
  if (!VORNELIC_TRY(step(st))) return std::optional<Uuid>{};
  return Uuid::parse(st.column_text(0));
}

// The path settles ties between equal removal times, so the order is the same on each call.
Result<std::vector<RemovedPathRow>, LibraryError> removed_paths(Connection& conn) {
  auto st = VORNELIC_TRY(
      prepare(conn, "SELECT path, asset_hash, removed_ms FROM sync_removed_paths ORDER BY removed_ms, path"));
  std::vector<RemovedPathRow> rows;
  while (VORNELIC_TRY(step(st))) rows.push_back({st.column_text(0), st.column_blob(1), st.column_int64(2)});
  return rows;
}

Result<bool, LibraryError> named_paths_waiting(Connection& conn) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT EXISTS (SELECT 1 FROM sync_added_paths) "
                                       "OR EXISTS (SELECT 1 FROM sync_removed_paths)"));
  if (!VORNELIC_TRY(step(st))) return false;
  return st.column_int64(0) != 0;
}

Result<void, LibraryError> remove_added_path(Connection& conn, std::string_view path) {
  auto st = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_added_paths WHERE path = ?1"));
  st.bind(1, path);
  return run(st);
}

// Rows are ranked newest first within each device, so one busy device cannot push out the paths of
// another. With a limit of 10,000, a device with 10,003 waiting paths loses its 3 oldest; equal
// times are settled by path.
Result<std::uint64_t, LibraryError> bound_added_paths(Connection& conn) {
  auto st = VORNELIC_TRY(prepare(
      conn, "DELETE FROM sync_added_paths WHERE path IN (SELECT path FROM (SELECT path, row_number() OVER "
            "(PARTITION BY device ORDER BY queued_ms DESC, path DESC) AS n FROM sync_added_paths) WHERE n > ?1)"));
  st.bind(1, kAddedPathsPerDevice);
  VORNELIC_TRY_VOID(run(st));
  return static_cast<std::uint64_t>(conn.changes());
}

Result<std::uint64_t, LibraryError> age_added_paths(Connection& conn, const std::vector<std::string>& absent) {
  // With nothing absent no count can rise, so the write transaction is not opened at all.
  if (absent.empty()) return std::uint64_t{0};
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(conn));
  auto count = VORNELIC_TRY(prepare(conn, "UPDATE sync_added_paths SET passes = passes + 1 WHERE path = ?1"));
  for (const std::string& path : absent) {
    count.bind(1, path);
    VORNELIC_TRY_VOID(run(count));
    // SQLite refuses new bindings on a statement that has run and was not reset, so the next path
    // would fail without this.
    count.reset();
  }
  // The count was raised just before, so a path with 4 passes reaches 5 and leaves in this same
  // call.
  auto drop = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_added_paths WHERE passes >= ?1"));
  drop.bind(1, kAddedPathPasses);
  VORNELIC_TRY_VOID(run(drop));
  // changes() reports the latest write statement, so taken here it counts the deleted rows and not
  // the updates.
  const auto dropped = static_cast<std::uint64_t>(conn.changes());
  VORNELIC_TRY_VOID(tx.commit());
  return dropped;
}

// A waiting face op without a matching clock row drops out of the join, so it is neither ranked
// nor removed here; age_pending_faces still ends its wait. The outer test on field keeps other
// waiting ops of the same entity.
Result<std::uint64_t, LibraryError> bound_pending_faces(Connection& conn) {
  // The field clock holds the waiting op's own clock, whose sort key ends in
  // its device (from the 33rd character).
  auto st = VORNELIC_TRY(prepare(
      conn, "DELETE FROM sync_pending WHERE field = 'face_person' AND entity IN (SELECT entity FROM (\n"
            "  SELECT p.entity, row_number() OVER (PARTITION BY substr(c.hlc, 33) ORDER BY c.hlc DESC) AS n\n"
            "  FROM sync_pending p JOIN sync_field_clock c ON c.entity = p.entity AND c.field = p.field\n"
            "  WHERE p.field = 'face_person') WHERE n > ?1)"));
  st.bind(1, kPendingFacesPerDevice);
  VORNELIC_TRY_VOID(run(st));
  return static_cast<std::uint64_t>(conn.changes());
}

Result<std::uint64_t, LibraryError> age_pending_faces(Connection& conn, std::uint64_t now_ms) {
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(conn));
  VORNELIC_TRY_VOID(conn.exec("UPDATE sync_pending SET ingests = ingests + 1 WHERE field = 'face_person'"));
  auto drop = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_pending WHERE field = 'face_person' AND "
                                         "(ingests >= ?1 OR queued_ms < ?2)"));
  // At a now_ms of 3,000,000,000 the limit is 408,000,000, and ops queued before that leave. A
  // clock still below the maximum age gives 0 instead of wrapping, and since no stored time is
  // negative, none then leaves by age.
  const std::uint64_t oldest = now_ms > kPendingFaceAgeMs ? now_ms - kPendingFaceAgeMs : 0;
  drop.bind(1, kPendingFaceIngests).bind(2, clamp_to_stored(oldest));
  VORNELIC_TRY_VOID(run(drop));
  const auto dropped = static_cast<std::uint64_t>(conn.changes());
  VORNELIC_TRY_VOID(tx.commit());
  return dropped;
}

Result<PendingCounts, LibraryError> pending_counts(library::db::Pool& pool) {
  auto conn = VORNELIC_TRY(pool.acquire());
  // Each comparison is 1 or 0, so the sums count matching rows. On an empty table SUM gives null,
  // hence the COALESCE.
  auto st = VORNELIC_TRY(prepare(*conn, "SELECT COALESCE(SUM(field = 'face_person'), 0),\n"
                                        "       COALESCE(SUM(entity LIKE 'asset:%'), 0) FROM sync_pending"));
  PendingCounts counts;
  if (VORNELIC_TRY(step(st))) {
    counts.faces = read_stored(st.column_int64(0));
    counts.assets = read_stored(st.column_int64(1));
  }
  return counts;
}

Result<void, LibraryError> remove_removed_path(Connection& conn, std::string_view path) {
  auto st = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_removed_paths WHERE path = ?1"));
  st.bind(1, path);
  return run(st);
}

Result<void, RemoveFailure> remove_sqlite_files(const std::filesystem::path& path) {
  // The empty suffix removes the database file itself first. The companions must go too: SQLite
  // could take a journal or WAL left behind as belonging to the next file made under this name.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path p = path.string() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(RemoveFailure{p, IoError::last()});
  }
  return {};
}

Result<void, LibraryError> remove_sqlite_files_at(const std::filesystem::path& path) {
  // The error names the path that was passed in, even when a companion was the file that could not
  // be removed.
  auto r = remove_sqlite_files(path);
  if (!r) return fail(LibraryError::io(path, r.error().error));
  return {};
}

}  // namespace store
}  // namespace vornelic::oplog
