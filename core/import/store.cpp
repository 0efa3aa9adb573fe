/*
 * Writes the catalog rows of imported files, letting callers on several threads share one
 * transaction. insert_asset queues a WaitingRow under the lock in CatalogWrites; a caller that
 * finds no write under way takes the rows queued for its pool to write_together, which runs
 * write_asset for each under a savepoint. write_asset writes nothing for known content, hands a
 * row the folder watch made to take_over, or inserts afresh. The outcomes travel back through the
 * WaitingRow pointers before the waiting callers are woken. A context without catalog_writes skips
 * the queue and writes its row alone.
 */
#include "core/import/store.h"

#include <limits>
#include <span>

#include "core/import/placements.h"
#include "core/library/db/transaction.h"
#include "core/observability/log.h"
#include "core/oplog/apply.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "core/search/fts_writer.h"
#include "core/util/exception_text.h"

namespace vornelic::import::store {
namespace {

using library::LibraryError;
namespace db = library::db;

constexpr std::string_view kApplyTarget = "vornelic_core::oplog::apply";

// A view, not a copy: the hash must outlive the span.
std::span<const std::uint8_t> blob(const hash::ContentHash& h) { return {h.bytes.data(), h.bytes.size()}; }

// Widened to 64 bits so that the whole unsigned range stays positive: 4294967295 is stored as that
// number, not as -1. None stays none.
std::optional<std::int64_t> opt_u32(std::optional<std::uint32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

Result<void, LibraryError> insert_row(db::Connection& tx, const NewAsset& a) {
  auto st = VORNELIC_TRY(tx.prepare(
      "INSERT INTO assets (id, kind, original_path, original_hash, filename, width, height, capture_time, "
      "imported_at, orientation, mime_type, size_bytes, latitude, longitude, duration_ms, file_mtime_ms, "
      "media_type_scan_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "'scanned')"));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  st.bind(1, a.id.to_string()).bind(2, a.kind).bind(3, a.stored_path).bind_blob(4, blob(a.hash));
  st.bind(5, a.filename).bind(6, opt_u32(a.width)).bind(7, opt_u32(a.height)).bind(8, a.capture_time);
  st.bind(9, a.imported_at).bind(10, opt_u32(a.orientation)).bind(11, a.mime_type);
  // Clamped before the cast, because a size above 9223372036854775807 would otherwise turn
  // negative in SQLite's signed 64-bit integer.
  st.bind(12, static_cast<std::int64_t>(std::min(a.size_bytes, kMax)));
  st.bind(13, a.latitude).bind(14, a.longitude);
  // A negative duration is stored as NULL, the same as an unknown one; 0 is kept as 0.
  if (a.duration_ms && *a.duration_ms >= 0) st.bind(15, *a.duration_ms);
  else st.bind_null(15);
  st.bind(16, a.file_mtime_ms);
  VORNELIC_TRY_VOID(st.run());
  return {};
}

// The search texts other passes wrote (a row taken over keeps them).
Result<void, LibraryError> insert_details(db::Connection& tx, const NewAsset& a, const std::string& id,
                                          search::fts_writer::FtsRow row = {}) {
  // OR IGNORE lets a label that is already there for this asset pass without failing the file.
  for (const auto& type : a.media_types.to_vector()) {
    auto st = VORNELIC_TRY(tx.prepare("INSERT OR IGNORE INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)"));
    VORNELIC_TRY_VOID(st.bind(1, id).bind(2, type.label()).run());
  }
  std::string exif_json;
  try {
    // Fields that are not a JSON object are stored as an empty object. A throw from dump is turned
    // into this file's own error here; if it escaped, insert_asset would catch it around the whole
    // batch and fail the other files too.
    exif_json = a.exif.fields.is_object() ? a.exif.fields.dump() : std::string("{}");
  } catch (const std::exception& e) {
    return fail(LibraryError::io(a.stored_path, IoError::with_text(std::errc::invalid_argument, e.what())));
  }
  {
    auto st = VORNELIC_TRY(tx.prepare("INSERT INTO exif (asset_id, json) VALUES (?1, ?2)"));
    VORNELIC_TRY_VOID(st.bind(1, id).bind(2, exif_json).run());
  }
  for (const auto& t : a.thumbs) {
    auto st = VORNELIC_TRY(tx.prepare(
        "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    st.bind(1, id).bind(2, static_cast<std::int64_t>(t.size)).bind(3, t.path);
    st.bind(4, static_cast<std::int64_t>(t.width)).bind(5, static_cast<std::int64_t>(t.height)).bind(6, t.generated_at);
    VORNELIC_TRY_VOID(st.run());
  }
  // Replaces just these two fields of the row passed in. The others go back as they came, which is
  // how a row taken over keeps its search texts.
  row.filename = a.filename;
  row.exif_text = pipeline::collect_names(a.exif.fields);
  VORNELIC_TRY_VOID(search::fts_writer::write_row(tx, id, row));
  return {};
}

// What other devices decided about this content before it was here.
Result<void, LibraryError> apply_waiting(db::Connection& tx, const hash::ContentHash& hash) {
  // Waiting operations are found by content hash, not by asset id, since the id is this catalog's
  // own and did not exist when they arrived.
  const std::string entity = oplog::EntityKey::asset(hash).format();
  for (const auto& text : VORNELIC_TRY(oplog::store::take_pending(tx, entity))) {
    auto op = oplog::Op::from_json(text);
    // An operation that cannot be decoded is logged and passed over, so it does not block the
    // import. One that decodes but fails to apply does fail the file.
    if (!op) {
      log::warn(kApplyTarget, "a waiting op could not be decoded", {{"error", op.error()}});
      continue;
    }
    (void)VORNELIC_TRY(oplog::apply::apply_to_catalog(tx, *op));
  }
  return {};
}

// The folder watch indexed the placed file at its path before this import's
// commit: its row becomes the import's, the id kept (passes may have used it).
Result<void, LibraryError> take_over(db::Connection& tx, const NewAsset& a, const std::string& id) {
  // The path and hash are not in the update because write_asset calls this only when both already
  // match.
  auto st = VORNELIC_TRY(tx.prepare(
      "UPDATE assets SET kind = ?2, filename = ?3, width = ?4, height = ?5, capture_time = ?6, imported_at = ?7, "
      "orientation = ?8, mime_type = ?9, size_bytes = ?10, latitude = ?11, longitude = ?12, duration_ms = ?13, "
      "file_mtime_ms = ?14, media_type_scan_status = 'scanned' WHERE id = ?1"));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  st.bind(1, id).bind(2, a.kind).bind(3, a.filename).bind(4, opt_u32(a.width)).bind(5, opt_u32(a.height));
  st.bind(6, a.capture_time).bind(7, a.imported_at).bind(8, opt_u32(a.orientation)).bind(9, a.mime_type);
  st.bind(10, static_cast<std::int64_t>(std::min(a.size_bytes, kMax))).bind(11, a.latitude).bind(12, a.longitude);
  if (a.duration_ms && *a.duration_ms >= 0) st.bind(13, *a.duration_ms);
  else st.bind_null(13);
  st.bind(14, a.file_mtime_ms);
  VORNELIC_TRY_VOID(st.run());
  // The details are rebuilt rather than merged: the old rows go first, so that insert_details can
  // use the same plain inserts as for a new asset.
  for (const char* sql : {"DELETE FROM asset_media_types WHERE asset_id = ?1", "DELETE FROM exif WHERE asset_id = ?1",
                          "DELETE FROM thumbs WHERE asset_id = ?1"}) {
    auto del = VORNELIC_TRY(tx.prepare(sql));
    VORNELIC_TRY_VOID(del.bind(1, id).run());
  }
  // Read before insert_details writes the search row, which would otherwise replace the texts that
  // other passes left there.
  auto kept = VORNELIC_TRY(search::fts_writer::load_row(tx, id));
  return insert_details(tx, a, id, kept ? std::move(*kept) : search::fts_writer::FtsRow{});
}

// The file's writes within the open transaction, up to the commit. Content
// already present has written nothing.
Result<InsertOutcome, LibraryError> write_asset(db::Connection& conn, const ImportContext& context,
                                                const NewAsset& asset) {
  std::optional<std::string> taken;
  {
    // The third column is 1 for a live row and 0 for a deleted one.
    auto st = VORNELIC_TRY(conn.prepare("SELECT id, original_path, deleted_at IS NULL FROM assets WHERE original_hash = ?1"));
    st.bind_blob(1, blob(asset.hash));
    if (VORNELIC_TRY(st.step())) {
      std::string existing = st.column_text(0);
      if (!Uuid::parse(existing)) return fail(LibraryError::database("stored asset id is not a UUID"));
      std::string path = st.column_text(1);
      const bool live = st.column_int64(2) != 0;
      // A row is taken over only if this import placed the file, the paths are equal and the row
      // is live. With a file placed at 2024/a.jpg, a live row at that path is taken over, while a
      // row at 2023/b.jpg, or a deleted one at 2024/a.jpg, is reported as already present.
      if (!asset.placed || path != asset.stored_path || !live)
        return InsertOutcome{AlreadyPresent{std::move(existing), std::move(path)}};
      taken = std::move(existing);
    }
  }
  if (taken) {
    VORNELIC_TRY_VOID(take_over(conn, asset, *taken));
  } else {
    const std::string id = asset.id.to_string();
    VORNELIC_TRY_VOID(insert_row(conn, asset));
    VORNELIC_TRY_VOID(insert_details(conn, asset, id));
    // Comes after the inserts, so that the operations find an asset to act on.
    VORNELIC_TRY_VOID(apply_waiting(conn, asset.hash));
  }
  // Journaled on the same connection as the rows, so a rollback takes the operation away with
  // them. It covers both a new row and one taken over.
  if (context.record_file_ops)
    VORNELIC_TRY_VOID(oplog::journal::record_ops(conn, context.stamp(), oplog::EntityKey::asset(asset.hash),
                                                 oplog::OpValue::file_added(asset.stored_path)));
  if (asset.placement_record) VORNELIC_TRY_VOID(placements::forget(conn, *asset.placement_record));
  if (taken) return InsertOutcome{TookOver{std::move(*taken)}};
  return InsertOutcome{Inserted{}};
}

using Outcome = Result<InsertOutcome, LibraryError>;

// True when the file wrote something that has to be committed. Failure is tested first, because
// the variant may be read only on success.
bool stands(const Outcome& outcome) { return outcome && !std::holds_alternative<AlreadyPresent>(*outcome); }

}  // namespace

// Lives on the stack of the insert_asset call that made it, while the queue and the batch hold
// bare pointers to it. That call must therefore not return before the outcome is set.
struct WaitingRow {
  db::Pool* pool = nullptr;
  const ImportContext* context = nullptr;
  const NewAsset* asset = nullptr;
  // None until the row has been dealt with, which is what the waiting loop tests; a failure is a
  // value too and ends the wait.
  std::optional<Outcome> outcome{};
};

namespace {

// One transaction for the rows, each file's writes under a savepoint of its
// own: a file that fails or whose content is already present leaves nothing,
// and the others are committed together. A failure that ends the transaction
// itself (SQLite rolls it back on a full disk or an I/O error) or fails the
// commit is the failure of every file in it.
std::vector<Outcome> write_together(db::Pool& pool, std::span<WaitingRow* const> rows) {
  // Slot i belongs to rows[i] throughout, because insert_asset hands the results back by position.
  std::vector<std::optional<Outcome>> outcomes(rows.size());
  const auto all = [&](const LibraryError& error) {
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(fail(error));
    return out;
  };
  auto conn = pool.acquire();
  if (!conn) return all(conn.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // add the same content between write_asset's lookup and its insert.
  auto tx = db::Transaction::immediate(**conn);
  if (!tx) return all(tx.error());
  std::vector<std::size_t> standing;
  std::optional<LibraryError> ended;
  for (std::size_t i = 0; i < rows.size() && !ended; ++i) {
    if (auto opened = (*conn)->exec("SAVEPOINT import_file"); !opened) {
      outcomes[i] = fail(LibraryError(opened.error()));
      // A savepoint that could not be opened costs this file alone as long as the transaction is
      // still open.
      if (!(*conn)->in_transaction()) ended = LibraryError(opened.error());
      continue;
    }
    // Earlier files of the batch are visible on this connection, so the second of two files with
    // equal content finds the first one's row.
    Outcome outcome = write_asset(**conn, *rows[i]->context, *rows[i]->asset);
    // Checked before the savepoint is touched again, since it is gone once SQLite has ended the
    // transaction.
    if (!(*conn)->in_transaction()) {
      ended = outcome ? LibraryError::database("the catalog transaction ended early") : outcome.error();
      continue;
    }
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so the release has to follow in
    // both cases before the next file opens one of the same name.
    if (!stands(outcome)) (void)(*conn)->exec("ROLLBACK TO import_file");
    (void)(*conn)->exec("RELEASE import_file");
    if (stands(outcome)) standing.push_back(i);
    outcomes[i] = std::move(outcome);
  }
  std::vector<Outcome> out;
  if (ended) {
    tx->rollback();
    for (auto& outcome : outcomes)
      out.push_back(outcome && !stands(*outcome) ? std::move(*outcome) : Outcome(fail(*ended)));
    return out;
  }
  // With no file standing there are no changes to commit.
  if (!standing.empty()) {
    if (auto committed = tx->commit(); !committed)
      for (std::size_t i : standing) outcomes[i] = fail(LibraryError(committed.error()));
  }
  // Each slot is filled by now: the loop ran to its end, and a pass that leaves its slot empty
  // also sets ended, which returned above.
  for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
  return out;
}

}  // namespace

Result<InsertOutcome, LibraryError> insert_asset(db::Pool& pool, const ImportContext& context, const NewAsset& asset) {
  WaitingRow mine{&pool, &context, &asset};
  WaitingRow* const alone[] = {&mine};
  if (!context.catalog_writes) return std::move(write_together(pool, alone).front());
  CatalogWrites& writes = *context.catalog_writes;
  std::unique_lock lock(writes.lock);
  writes.waiting.push_back(&mine);
  // The first file to find no transaction being written writes every row
  // waiting by then, its own among them; the others wait for their outcome.
  while (!mine.outcome) {
    // The wait gives up the lock and takes it back on waking. The loop then looks at its own
    // outcome first: a row that came too late for that batch, or belongs to another pool, is still
    // without one, and its caller may write the next batch.
    if (writes.writing) {
      writes.written.wait(lock);
      continue;
    }
    std::vector<WaitingRow*> batch;
    // Rows of other pools stay queued for callers of their own. This caller's row is still in the
    // queue, so it is part of the batch and one round is enough.
    std::erase_if(writes.waiting, [&](WaitingRow* row) {
      if (row->pool != &pool) return false;
      batch.push_back(row);
      return true;
    });
    writes.writing = true;
    // Released for the length of the transaction, so that other files can queue meanwhile. If B
    // and C arrive while A is writing, whichever of them wakes first writes both rows together.
    lock.unlock();
    std::vector<Outcome> outcomes;
    try {
      // Taken with the queue's lock already released, so waiting for a turn does not keep other
      // callers from queuing.
      std::lock_guard turn(writes.turn);
      outcomes = write_together(pool, batch);
    } catch (...) {
      const auto died = LibraryError::database("the catalog write failed: " + util::exception_text(std::current_exception()));
      // Every row of the batch gets the error. Were the exception let through, writing would stay
      // true and the waiting callers would sleep for good.
      outcomes.assign(batch.size(), Outcome(fail(died)));
    }
    lock.lock();
    // Filled under the lock and before the wake-up, so a woken caller sees its finished outcome.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
    writes.writing = false;
    // Wakes all of them, because the callers wait for different rows and a single wake-up could
    // reach one whose row was not in this batch.
    writes.written.notify_all();
  }
  return std::move(*mine.outcome);
}

}  // namespace vornelic::import::store
