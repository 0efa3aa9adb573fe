/*
 * Finds the faces of all pending assets and assigns them to persons, using the scan status in the
 * catalog as its work queue. run_face_pass takes in results from other devices, fills the
 * clusterer from stored faces, loads the models and calls face_pass_job. That loop counts, reads a
 * batch, analyses its assets one at a time, stores the faces, feeds them to the clusterer and
 * writes the assignments out. An asset leaves the queue when its status changes, so an interrupted
 * pass goes on where it stopped.
 */
#include "core/faces/face_pipeline.h"

#include <chrono>
#include <future>
#include <limits>

#include "core/compute/job.h"
#include "core/compute/pools.h"
#include "core/faces/face_vec.h"
#include "core/faces/processing_status.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/ml_job.h"

namespace vornelic::faces::face_pipeline {
namespace {

using library::db::DbError;

// Limits status writes and progress reports within a batch. The first counted asset of each batch
// reports at once, since no earlier time is set.
constexpr auto kProgressInterval = std::chrono::seconds(1);

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The clock is unsigned but the catalog's integers are signed, so a value too large is clamped
// instead of turning negative.
std::int64_t wall_ms(const library::Library& library) {
  const std::uint64_t now = library.clock->now_ms();
  return now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(now);
}

// hash stays empty when the stored value is not a 32-byte blob; the asset is analysed all the
// same.
struct BatchRow {
  std::string id;
  std::string relative_path;
  std::optional<hash::ContentHash> hash;
};

// There is no cursor: each call reads the oldest pending imports again. An asset that is dealt
// with must therefore lose its pending status, or the next batch would bring it back.
Result<std::vector<BatchRow>, DbError> read_batch(library::db::Pool& pool, std::uint32_t limit) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare(
      "SELECT a.id, a.original_hash, a.original_path\n"
      "FROM assets a\n"
      "WHERE a.face_scan_status = 'pending'\n"
      "AND a.deleted_at IS NULL\n"
      "ORDER BY a.imported_at ASC\n"
      "LIMIT ?1"));
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<BatchRow> rows;
  while (VORNELIC_TRY(st.step())) {
    BatchRow row{VORNELIC_TRY(st.read_text(0)), VORNELIC_TRY(st.read_text(2)), std::nullopt};
    if (st.column_type(1) == library::db::ColumnType::Blob) {
      const auto blob = st.column_blob_view(1);
      if (blob.size() == 32) {
        hash::ContentHash h;
        std::copy(blob.begin(), blob.end(), h.bytes.begin());
        row.hash = h;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A catalog id that is no UUID cannot be analysed; it is set aside so that the
// pass does not meet it first in every batch.
Result<void, DbError> set_aside(library::db::Pool& pool, const std::string& id) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("UPDATE assets SET face_scan_status = 'processing_failed' WHERE id = ?1"));
  return st.bind(1, id).run();
}

// One analysis on the background pool, waited for here (the pass runs on a
// blocking thread). A job the pool drops unrun counts as Stopped.
Result<std::vector<AnalyzedFace>, FaceError> analyze_on_pool(const AnalysisContext& context, FaceAnalysisJob job) {
  auto promise = std::make_shared<std::promise<Result<std::vector<AnalyzedFace>, FaceError>>>();
  auto future = promise->get_future();
  std::shared_ptr<compute::ThreadPool> pool = compute::background_pool();
  // The job holds its own share of the models and its own copy of the decoder, so it does not
  // depend on the caller's context.
  pool->submit([promise, models = context.models, decode = context.decode, job = std::move(job)]() {
    // An exception is turned into a stopped error, so the waiting thread gets an answer and
    // nothing is thrown into the pool's thread.
    try {
      promise->set_value(analyze_asset(*models, decode, job));
    } catch (...) {
      promise->set_value(fail(FaceError::stopped(
          compute::JobError::panicked(util::exception_text(std::current_exception())).display())));
    }
  });
  pool.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(FaceError::stopped(compute::JobError::dropped().display()));
  }
}

// The result is dropped on purpose: the status is for display, and failing to write it must not
// end a pass.
void write_status(library::Library& library, ProcessingPhase phase, std::optional<std::int64_t> last_run) {
  (void)store_processing_record(library, FaceProcessingStatus{phase, last_run});
}

}  // namespace

Result<FaceScanCounts, DbError> pending_face_scan_counts(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  // SUM over no rows is NULL, hence the COALESCE for an empty library. With 10 assets, 3 of them
  // pending and one of those a video, the row is 3, 10, 2. The filter has to match the one in
  // read_batch, since the pass ends when this pending count is 0.
  auto st = VORNELIC_TRY(conn->prepare(
      "SELECT COALESCE(SUM(face_scan_status = 'pending'), 0), COUNT(*),\n"
      "       COALESCE(SUM(face_scan_status = 'pending' AND kind <> 'video'), 0)\n"
      "FROM assets WHERE deleted_at IS NULL"));
  if (!VORNELIC_TRY(st.step())) return FaceScanCounts{};
  const auto non_negative = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  return FaceScanCounts{non_negative(st.column_int64(0)), non_negative(st.column_int64(1)),
                        non_negative(st.column_int64(2))};
}

// The callback keeps a reference to the library, so the config must not outlive it.
FaceJobConfig face_job_config(library::Library& library) {
  FaceJobConfig config;
  config.library_root = library.root;
  // A folder that does not answer also marks the lease's jobs as having lost
  // the share: the analysis entry waits for it and runs the pass again.
  config.share_answers = [&library] { return library::ml_job::confirm_share_or_cancel(library); };
  return config;
}

// Each turn of the outer loop is one batch with fresh counts, so assets imported meanwhile are
// picked up. Returned errors are those that end the pass; cancellation and a silent share are
// normal results with their flags set.
Result<FacePassResult, FaceError> face_pass_job(const FaceJobConfig& config, library::Library& library,
                                                const AnalysisContext& context, SharedClusterer& clusterer,
                                                jobs::PassContext& pass) {
  library::db::Pool& pool = *library.pool;
  FacePassResult result;
  std::uint64_t total_handled = 0;
  const auto finish = [&](bool nothing_left) {
    result.handled = saturate_u32(total_handled);
    // Only a pass that emptied the queue gets a new last-run time. One that ended early sets just
    // the phase back to idle.
    if (nothing_left) write_status(library, ProcessingPhase::idle(), wall_ms(library));
    else (void)store_processing_status(library, ProcessingPhase::idle());
    return result;
  };
  for (;;) {
    auto counts = pending_face_scan_counts(library);
    if (!counts) return fail(FaceError::database(counts.error()));
    // Read before the status is overwritten, because each scanning record written below has to
    // carry the old last-run time along.
    const std::optional<std::int64_t> kept_last_run = load_processing_status(library).last_run_unix_ms;
    const std::uint32_t cycle_total = saturate_u32(counts->total);
    // Progress covers the whole library, not this batch: 100 assets with 40 pending start at 60.
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint32_t start_done = saturate_u32(counts->total > counts->pending ? counts->total - counts->pending : 0);
    write_status(library, ProcessingPhase::scanning(start_done, cycle_total), kept_last_run);
    pass.progress(start_done, cycle_total);
    if (counts->pending == 0) return finish(true);

    // One time for the whole batch, given to its faces and to its cluster assignments.
    const std::int64_t cycle_time = wall_ms(library);
    auto batch = read_batch(pool, config.batch_size);
    if (!batch) return fail(FaceError::database(batch.error()));
    std::uint64_t cycle_count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_progress;
    for (const BatchRow& row : *batch) {
      // Leaves the batch only; the faces found so far are still assigned and exported below.
      if (!pass.may_go_on()) {
        result.cancelled = true;
        break;
      }
      const auto asset = Uuid::parse(row.id);
      if (!asset) {
        if (auto r = set_aside(pool, row.id); !r) return fail(FaceError::database(r.error()));
        continue;
      }
      FaceAnalysisJob job;
      job.path = library::paths::resolve_library_path(config.library_root, row.relative_path);
      job.library_root = config.library_root;
      job.relative_path = row.relative_path;
      job.asset_id = *asset;
      job.min_face_px = config.min_face_px;
      job.min_score = config.min_score;
      job.pose_tolerance = config.pose_tolerance;
      job.content_hash = row.hash;
      job.scratch = context.scratch;
      auto outcome = analyze_on_pool(context, std::move(job));

      // Stays empty on success, because store_asset_faces has then set the status itself. Only
      // failures fill it.
      std::string_view status;
      if (outcome) {
        // Stored with the status in one transaction; the clusterer sees the
        // faces only once they are in the catalog.
        Result<std::vector<AnalyzedFace>, FaceError> stored = fail(FaceError::database({}));
        // Runs at least once even when write_attempts is 0, so the placeholder error above is
        // always replaced. Only database errors are tried again; others would not be helped by it.
        for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(config.write_attempts, 1); ++attempt) {
          stored = store_asset_faces(pool, *asset, *outcome, cycle_time);
          if (stored || stored.error().kind != FaceError::Kind::database) break;
        }
        if (!stored && stored.error().kind != FaceError::Kind::database) return fail(std::move(stored.error()));
        if (stored) {
          if (config.at_stage) config.at_stage("faces_stored");
          for (const AnalyzedFace& f : *stored) {
            auto added = clusterer.with([&](cluster::FaceClusterer& c) { return c.add(f.id, f.embedding); });
            if (!added) return fail(FaceError::embedder(ModelError::inference(added.error().display())));
          }
        } else {
          // Database errors used up every attempt. The asset is marked failed so that the pass can
          // go on to the next one.
          status = kProcessingFailed;
        }
      } else {
        switch (outcome.error().kind) {
          case FaceError::Kind::image_decode:
            // A file that cannot be decoded may be damaged, or the share may be gone. Only when
            // the share answers is the asset blamed; otherwise it stays pending for a later pass.
            if (!config.share_answers()) {
              result.share_unanswered = true;
            } else {
              status = kDecodeFailed;
            }
            break;
          case FaceError::Kind::detector:
          case FaceError::Kind::embedder:
          case FaceError::Kind::alignment:
          case FaceError::Kind::stopped: status = kProcessingFailed; break;
          // Database, io and vector errors are not put down to the one asset, so they end the
          // pass.
          default: return fail(std::move(outcome.error()));
        }
        // The break inside the switch left only the switch; this one leaves the batch, before the
        // asset is counted as handled.
        if (result.share_unanswered) break;
      }
      if (!status.empty()) {
        if (auto r = set_face_scan_status(pool, *asset, status); !r) return fail(std::move(r.error()));
      }
      ++cycle_count;
      const auto now = std::chrono::steady_clock::now();
      if (!last_progress || now - *last_progress >= kProgressInterval) {
        last_progress = now;
        const std::uint32_t done = saturate_u32(std::uint64_t{start_done} + cycle_count);
        write_status(library, ProcessingPhase::scanning(done, cycle_total), kept_last_run);
        pass.progress(done, cycle_total);
      }
      // With flush_every at 50, assignments are written after assets 50 and 100, and the flush
      // after the loop takes the rest. Zero turns the interim writes off. It bounds how many
      // assignments a killed pass loses.
      if (config.flush_every != 0 && cycle_count % config.flush_every == 0) {
        if (auto r = persist_cluster_assignments(pool, clusterer, cycle_time); !r) return fail(std::move(r.error()));
      }
    }
    if (!batch->empty()) {
      if (auto r = persist_cluster_assignments(pool, clusterer, cycle_time); !r) return fail(std::move(r.error()));
    }
    total_handled += cycle_count;
    // Done before the early exits below, so a cancelled batch exports its results too.
    jobs::export_artifacts(library, derived::DerivedKind::faces);
    if (result.cancelled || pass.cancelled()) {
      result.cancelled = true;
      return finish(false);
    }
    if (result.share_unanswered) return finish(false);
    if (cycle_count == 0) return finish(true);
  }
}

// The order matters: ingesting first shortens the queue, and the clusterer must know the stored
// persons before new faces are added, or known people would be taken for new ones.
Result<FacePassResult, std::string> run_face_pass(library::Library& library, jobs::PassContext& pass,
                                                  const ModelSource& models, const FaceJobConfig& config) {
  // Faces other devices already found for assets still pending here come in
  // instead of being computed again.
  jobs::ingest_before_job(library, derived::DerivedKind::faces);
  SharedClusterer clusterer;
  {
    // This block's end releases the connection and the clusterer's lock, before the models load
    // and the pass takes both for itself.
    auto conn = library.pool->acquire();
    if (!conn) return fail(library::LibraryError(conn.error()).display());
    // A face without a person is loaded only if the user did not decide that, so a choice made by
    // hand is not clustered over.
    auto st = (*conn)->prepare(
        "SELECT f.id AS face_id, f.person_id AS person_id, fe.embedding AS embedding\n"
        "FROM faces f\n"
        "INNER JOIN face_embeddings fe ON fe.face_id = f.id\n"
        "WHERE f.person_id IS NOT NULL OR f.assigned_by_user = 0");
    if (!st) return fail(library::LibraryError(st.error()).display());
    auto c = clusterer.lock();
    for (;;) {
      auto row = st->step();
      if (!row) return fail(library::LibraryError(row.error()).display());
      if (!*row) break;
      // A column of the wrong type fails the pass, whereas an id or embedding that does not parse
      // costs only its own row.
      if (st->column_type(0) != library::db::ColumnType::Text || st->column_type(2) != library::db::ColumnType::Blob ||
          (!st->is_null(1) && st->column_type(1) != library::db::ColumnType::Text))
        return fail(library::LibraryError::database("a stored face cannot be read").display());
      const auto face = Uuid::parse(st->column_text(0));
      if (!face) continue;
      auto embedding = face_vec::decode(st->column_blob_view(2));
      if (!embedding) continue;
      if (st->is_null(1)) {
        // A face stored by a pass that was killed or failed before its flush:
        // it is clustered now instead of staying without a person for ever.
        (void)c->add(*face, *embedding);
        continue;
      }
      const auto person = Uuid::parse(st->column_text(1));
      if (!person) continue;
      // The face keeps the person it has; its embedding only serves as a reference for later ones.
      c->seed(std::move(*embedding), *person);
    }
  }
  auto loaded = models();
  // Faces left over from an earlier pass were clustered above, so their persons are stored even
  // though no model can run.
  if (!loaded) {
    (void)persist_cluster_assignments(*library.pool, clusterer, wall_ms(library));
    return fail(std::move(loaded.error()));
  }
  // One scratch buffer serves the whole pass, because analyze_on_pool waits for each job before
  // the next is made.
  const AnalysisContext context{std::move(*loaded), decode_image, std::make_shared<PixelScratch>()};
  auto result = face_pass_job(config, library, context, clusterer, pass);
  // Every way out stores what the clusterer decided, so no stored face is left
  // without a person by a pass that ended early.
  auto flushed = persist_cluster_assignments(*library.pool, clusterer, wall_ms(library));
  // The pass's own error comes first; a failed flush is reported only when the pass itself
  // succeeded.
  if (!result) return fail(result.error().display());
  if (!flushed) return fail(flushed.error().display());
  return *result;
}

}  // namespace vornelic::faces::face_pipeline
