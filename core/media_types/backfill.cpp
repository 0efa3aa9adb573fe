/*
 * Classifies pending assets batch by batch and writes their labels, missing sizes and the scanned
 * mark to the catalog. run_media_type_pass first takes in results made elsewhere, then has the
 * pass runner call classify_pending, which repeats read_batch, classify_rows and one transaction
 * of store_result calls until nothing is pending. The status column is the only cursor: a row
 * leaves the query by being marked scanned, so an interrupted run resumes without further
 * bookkeeping.
 */
#include "core/media_types/backfill.h"

#include <exception>

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/ml_job.h"
#include "core/media_types/facts.h"
#include "core/observability/log.h"

namespace vornelic::media_types {

using library::LibraryError;

namespace {


// Needs no offset, because the rows of the previous batch are no longer pending when it is called
// again. The connection is held only for this call, so none is kept while the files are being
// read.
Result<std::vector<PendingRow>, LibraryError> read_batch(library::db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  // The left join keeps assets that have no EXIF row; their JSON is then null. The column order
  // must match the member order of PendingRow, which is filled by position below.
  auto st = (*conn)->prepare(
      "SELECT a.id, a.kind, a.filename, a.mime_type, a.width, a.height, a.original_path, e.json FROM assets a "
      "LEFT JOIN exif e ON e.asset_id = a.id WHERE a.media_type_scan_status = 'pending' LIMIT ?1");
  if (!st) return fail(st.error());
  st->bind(1, static_cast<std::int64_t>(kBackfillBatch));
  std::vector<PendingRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.push_back(PendingRow{st->column_text(0), st->column_text(1), st->column_text(2),
                              st->column_opt_text(3).value_or(""), st->column_opt_int64(4), st->column_opt_int64(5),
                              st->column_text(6), st->column_opt_text(7)});
  }
  return rows;
}

// A row is marked scanned only after its labels and sizes are in.
Result<void, LibraryError> store_result(library::db::Connection& conn, const ClassifiedRow& result) {
  for (MediaType label : result.labels.to_vector()) {
    // OR IGNORE lets an asset that already carries the label pass without an error.
    auto st = conn.prepare("INSERT OR IGNORE INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)");
    if (!st) return fail(st.error());
    VORNELIC_TRY_VOID(st->bind(1, result.id).bind(2, label.label()).run());
  }
  if (result.probe) {
    // COALESCE fills only empty columns: a stored width of 1920 stays when the probe says 1280. A
    // value the probe lacks is bound as null and leaves the column as it was.
    auto st = conn.prepare(
        "UPDATE assets SET duration_ms = COALESCE(duration_ms, ?1), width = COALESCE(width, ?2), "
        "height = COALESCE(height, ?3) WHERE id = ?4");
    if (!st) return fail(st.error());
    std::optional<std::int64_t> duration;
    // SQLite integers are signed 64-bit, so a duration of 2^63 ms or more is treated as unknown
    // instead of turning negative.
    if (result.probe->duration_ms && *result.probe->duration_ms < (std::uint64_t{1} << 63))
      duration = static_cast<std::int64_t>(*result.probe->duration_ms);
    std::optional<std::int64_t> width, height;
    if (result.probe->width) width = *result.probe->width;
    if (result.probe->height) height = *result.probe->height;
    if (auto r = st->bind(1, duration).bind(2, width).bind(3, height).bind(4, result.id).run(); !r)
      return fail(r.error());
  }
  auto st = conn.prepare("UPDATE assets SET media_type_scan_status = 'scanned' WHERE id = ?1");
  if (!st) return fail(st.error());
  VORNELIC_TRY_VOID(st->bind(1, result.id).run());
  return {};
}

// Stops before the next batch once the pass is cancelled; what is left stays
// pending for the next run.
Result<std::size_t, LibraryError> classify_pending(library::Library& library, jobs::PassContext& pass) {
  std::size_t classified = 0;
  for (;;) {
    if (pass.cancelled()) return classified;
    auto rows = VORNELIC_TRY(read_batch(*library.pool));
    if (rows.empty()) return classified;
    std::vector<ClassifiedRow> results;
    // An exception from classification becomes an ordinary error here, before anything of this
    // batch is written.
    try {
      results = classify_rows(library.root, rows);
    } catch (const std::exception& e) {
      return fail(LibraryError::io("<media type backfill>", IoError::with_text(std::errc::io_error, e.what())));
    }
    // One transaction per batch: a commit per statement costs an fsync each, which
    // made a large back-fill take minutes. A failed batch stays pending as a whole
    // and is classified again at the next run.
    auto conn = library.pool->acquire();
    if (!conn) return fail(conn.error());
    // The write lock is taken at the start, and only after classification, so slow file reads do
    // not keep other writers waiting.
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) return fail(tx.error());
    for (const ClassifiedRow& result : results) VORNELIC_TRY_VOID(store_result(**conn, result));
    VORNELIC_TRY_VOID(tx->commit());
    // Counted only after the commit, so the progress reported covers stored rows alone.
    // classify_rows yields one result per row, so this equals the batch size.
    classified += results.size();
    pass.progress(classified, 0);
    pass.emit({{"type", "progress"}, {"classified", classified}});
  }
}

}  // namespace

// The pass below only asks whether the list is empty, but a malformed id still fails it before any
// classification starts.
Result<std::vector<Uuid>, LibraryError> pending_ids(library::Library& library) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT id FROM assets WHERE media_type_scan_status = 'pending'");
  if (!st) return fail(st.error());
  std::vector<Uuid> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string text = st->column_text(0);
    auto id = Uuid::parse(text);
    if (!id) return fail(LibraryError::database("asset id " + text + " is not a UUID"));
    ids.push_back(*id);
  }
  return ids;
}

Result<std::size_t, std::string> run_media_type_pass(jobs::PassRunner& runner, library::Library& library,
                                                     jobs::EventSink events) {
  // With nothing pending, the ingest, the lease and the runner are all skipped.
  auto pending = pending_ids(library);
  if (!pending) return fail(pending.error().display());
  if (pending->empty()) return std::size_t{0};
  jobs::ingest_before_job(library, derived::DerivedKind::media_types);
  // Asked again because the ingest may have settled some or all of the assets.
  pending = pending_ids(library);
  if (!pending) return fail(pending.error().display());
  if (pending->empty()) return std::size_t{0};

  jobs::AnalysisPass pass;
  pass.kind = jobs::PassKind::media_types;
  pass.pause_for_activity = false;
  pass.events = std::move(events);
  // job_cancel does not reach it; the lease raises this flag when it is lost.
  pass.own_cancel = compute::make_cancel_flag();
  std::size_t classified = 0;
  // The callback adds to the captured total, which is returned only when the run neither failed
  // nor found the lease held.
  auto ran = jobs::run_analysis_pass(runner, library, pass,
                                     [&](jobs::PassContext& context, bool) -> Result<std::uint64_t, std::string> {
                                       auto done = classify_pending(library, context);
                                       if (!done) return fail(done.error().display());
                                       classified += *done;
                                       // Also reached after a cancelled pass, since
                                       // classify_pending then returns its count so far and not an
                                       // error.
                                       jobs::export_artifacts(library, derived::DerivedKind::media_types);
                                       return *done;
                                     });
  if (!ran) {
    // Another media-type pass of this library still runs: it takes these too.
    if (ran.error().kind == jobs::Refusal::Kind::busy) return std::size_t{0};
    return fail(ran.error().display());
  }
  if (ran->held_by) {
    log::info("vornelic_core::derived::media_pass", "media types: another device is on it", {{"device", *ran->held_by}});
    return std::size_t{0};
  }
  return classified;
}

void media_type_pass(jobs::PassRunner& runner, library::Library& library) {
  if (auto r = run_media_type_pass(runner, library); !r)
    log::warn("vornelic_core::library::open", "media type backfill failed", {{"error", r.error()}});
}

}  // namespace vornelic::media_types
