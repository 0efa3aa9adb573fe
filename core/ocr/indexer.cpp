/*
 * Works through the photos whose recognition status is pending and records an outcome for each.
 * The pass driver counts them, then asks for one batch after another; a batch reads its rows from
 * the catalog, decodes and recognises each photo on the background pool, and stores either a page
 * or a failure status. The status column is the queue: a photo drops out of the next read only
 * once its status has changed, so a photo that is counted as finished must have left pending.
 * Failures of a single photo are settled here and the pass goes on, while catalog errors and
 * exceptions from a job end it.
 */
#include "core/ocr/indexer.h"

#include <future>
#include <variant>

#include "core/compute/job.h"
#include "core/compute/pools.h"
#include "core/jobs/scan_progress.h"
#include "core/library/db/pool.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/observability/log.h"
#include "core/ocr/page_store.h"
#include "core/util/exception_text.h"

namespace vornelic::ocr::indexer {
namespace {

constexpr std::string_view kLogTarget = "vornelic_ocr::indexer";

// Shared by the count and the batch read, so that the total in the progress messages covers the
// same choice of photos as the batches. Both callers append it after an AND.
constexpr std::string_view kEligible =
    "kind IN ('photo', 'live_photo') AND deleted_at IS NULL AND missing_since IS NULL";

struct DecodeFailure {
  std::string reason;
};
struct RecognitionFailure {
  OcrError error;
};
using JobOutcome = std::variant<OcrPage, DecodeFailure, RecognitionFailure>;

// A photo that cannot be decoded and one that cannot be recognised come back as different
// outcomes, not as errors, because the batch treats them differently: only the first raises the
// question whether the library folder still answers. The page takes the size of the decoded image,
// the one its lines were found in.
JobOutcome recognize_photo(const PhotoDecoder& decoder, const OcrEngine& engine, const OcrIndexConfig& config,
                           const PendingOcrAsset& asset) {
  auto image = decoder(config.root, asset.original_path, asset.orientation);
  if (!image) return DecodeFailure{std::move(image.error())};
  auto lines = engine.recognize(*image);
  if (!lines) return RecognitionFailure{std::move(lines.error())};
  return OcrPage{image->width, image->height, std::move(*lines)};
}

// The photo recognised on the background pool and waited for here (the pass
// runs on a blocking thread); only one photo of a pass is on the pool at a time.
Result<JobOutcome, OcrIndexError> recognize_on_pool(const PhotoDecoder& decoder,
                                                    const std::shared_ptr<const OcrEngine>& engine,
                                                    const OcrIndexConfig& config, PendingOcrAsset asset) {
  auto promise = std::make_shared<std::promise<Result<JobOutcome, OcrIndexError>>>();
  auto future = promise->get_future();
  std::shared_ptr<compute::ThreadPool> pool = compute::background_pool();
  // The config is captured by reference, which holds because this function waits on the future
  // before it returns. The asset is moved into the task, and the decoder and the engine pointer
  // are copied.
  pool->submit([promise, decoder, engine, &config, asset = std::move(asset)]() {
    try {
      promise->set_value(recognize_photo(decoder, *engine, config, asset));
    } catch (...) {
      // An exception becomes a job error, which fails the whole pass, unlike a decode or
      // recognition failure, which marks just the one photo.
      promise->set_value(fail(OcrIndexError::job(
          compute::JobError::panicked(util::exception_text(std::current_exception())).display())));
    }
  });
  pool.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(OcrIndexError::job(compute::JobError::dropped().display()));
  }
}

Result<std::vector<PendingOcrAsset>, OcrIndexError> read_pending(const library::initialize::CatalogPool& pool,
                                                                 const OcrIndexConfig& config) {
  std::string sql = "SELECT id, original_path, orientation FROM assets\n          WHERE ocr_status = 'pending' AND ";
  sql += kEligible;
  // The limit is always ?1 and the import bound is ?2, present only when the config sets it. The
  // binds below follow the same condition, since the statement has no second parameter otherwise.
  if (config.imported_since) sql += " AND imported_at >= ?2";
  sql += "\n          ORDER BY imported_at ASC\n          LIMIT ?1";
  auto conn = VORNELIC_TRY(pool->acquire());
  auto st = VORNELIC_TRY(conn->prepare(sql));
  st.bind(1, static_cast<std::int64_t>(config.batch_size));
  if (config.imported_since) st.bind(2, *config.imported_since);
  std::vector<PendingOcrAsset> rows;
  while (VORNELIC_TRY(st.step())) {
    const std::string id_text = VORNELIC_TRY(st.read_text(0));
    const auto id = Uuid::parse(id_text);
    // One unreadable id fails the whole batch: the status updates need a parsed id, so this row
    // could not be marked and would stay pending.
    if (!id) return fail(OcrIndexError::bad_asset_id(id_text));
    PendingOcrAsset row{*id, VORNELIC_TRY(st.read_text(1)), 1};
    const auto orientation = VORNELIC_TRY(st.read_opt_int64(2));
    // A stored 6 is kept as 6; NULL, -1 or 4294967296 leaves the default of 1 from the row above.
    if (orientation && *orientation >= 0 && *orientation <= 0xFFFFFFFF)
      row.orientation = static_cast<std::uint32_t>(*orientation);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

OcrIndexConfig job_input(library::Library& library) {
  OcrIndexConfig config;
  config.root = library.root;
  // Holds the library by reference, so the config must not outlive it.
  config.share_answers = [&library] { return library::ml_job::confirm_share_or_cancel(library); };
  return config;
}

Result<std::uint32_t, OcrIndexError> count_pending(const library::initialize::CatalogPool& pool,
                                                   std::optional<std::int64_t> imported_since) {
  // Without a limit the import bound is ?1 here, not ?2 as in the batch read. The driver takes
  // this count once, before its first batch, so photos that become pending later can carry the
  // done number past the total.
  std::string sql = "SELECT COUNT(*) FROM assets WHERE ocr_status = 'pending' AND ";
  sql += kEligible;
  if (imported_since) sql += " AND imported_at >= ?1";
  auto conn = VORNELIC_TRY(pool->acquire());
  auto st = VORNELIC_TRY(conn->prepare(sql));
  if (imported_since) st.bind(1, *imported_since);
  const std::int64_t n = VORNELIC_TRY(st.single_int64());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
}

// Writes on the caller's connection, so the update can be part of a transaction the caller has
// open; mark_ocr_status below takes a connection from the pool for itself. An id with no row
// updates nothing, which SQL does not treat as an error.
Result<void, OcrIndexError> set_ocr_status(library::db::Connection& conn, const Uuid& asset_id,
                                           std::string_view status) {
  auto st = VORNELIC_TRY(conn.prepare("UPDATE assets SET ocr_status = ?1 WHERE id = ?2"));
  VORNELIC_TRY_VOID(st.bind(1, status).bind(2, asset_id.to_string()).run());
  return {};
}

Result<void, OcrIndexError> mark_ocr_status(const library::initialize::CatalogPool& pool, const Uuid& asset_id,
                                            std::string_view status) {
  auto conn = VORNELIC_TRY(pool->acquire());
  return set_ocr_status(*conn, asset_id, status);
}

Result<BatchResult, OcrIndexError> scan_batch(const OcrIndexConfig& config,
                                              const library::initialize::CatalogPool& pool,
                                              const std::shared_ptr<const OcrEngine>& engine,
                                              const PhotoDecoder& decoder, jobs::PassContext& pass,
                                              std::uint32_t total, std::uint32_t done_before,
                                              std::int64_t scan_time) {
  // The rows are read in full before the first photo is recognised, so no catalog read stays open
  // during the slow work.
  const std::vector<PendingOcrAsset> rows = VORNELIC_TRY(read_pending(pool, config));
  BatchResult result;
  for (const PendingOcrAsset& asset : rows) {
    // Waits while the interface is busy; false once cancelled.
    if (!pass.may_go_on()) break;
    const std::string id = asset.id.to_string();
    auto outcome = VORNELIC_TRY(recognize_on_pool(decoder, engine, config, asset));
    if (auto* page = std::get_if<OcrPage>(&outcome)) {
      auto saved = save_ocr_page(pool, asset.id, *page, scan_time, config.at_stage);
      if (!saved) {
        // Any other store error, such as one from the database, ends the batch. Photos settled
        // earlier in it keep their status, and this one is not marked as failed.
        if (saved.error().kind() != OcrIndexError::Kind::NonFiniteLine) return fail(std::move(saved.error()));
        // A page that could never be read back is a failed recognition, not a stored page.
        log::warn(kLogTarget, "[ocr] recognition failed", {{"asset", id}, {"err", saved.error().display()}});
        VORNELIC_TRY_VOID(mark_ocr_status(pool, asset.id, "processing_failed"));
      }
    } else if (auto* decode = std::get_if<DecodeFailure>(&outcome)) {
      // Asked before the status is written, because a folder that has gone away makes good photos
      // fail to decode. Leaving the loop here keeps the photo pending and out of the finished
      // count, so a later run tries it again.
      if (!config.share_answers()) {
        result.share_lost = true;
        break;
      }
      log::warn(kLogTarget, "[ocr] could not decode photo", {{"asset", id}, {"reason", decode->reason}});
      VORNELIC_TRY_VOID(mark_ocr_status(pool, asset.id, "decode_failed"));
    } else {
      const auto& failure = std::get<RecognitionFailure>(outcome);
      log::warn(kLogTarget, "[ocr] recognition failed", {{"asset", id}, {"err", failure.error.display()}});
      VORNELIC_TRY_VOID(mark_ocr_status(pool, asset.id, "processing_failed"));
    }
    // Reached by photos marked as failed as well as by stored pages, so finished means settled,
    // not recognised. With 64 done before the batch, its third photo reports 67.
    ++result.finished;
    const std::uint32_t done = jobs::saturating_add(done_before, result.finished);
    pass.progress(done, total);
    pass.emit(jobs::ScanProgressEvent{jobs::ScanProgressEvent::Progress{done, total}}.to_json());
  }
  return result;
}

Result<OcrPassResult, std::string> ocr_pass_job(const OcrIndexConfig& config,
                                                const library::initialize::CatalogPool& pool,
                                                const std::shared_ptr<const OcrEngine>& engine,
                                                const PhotoDecoder& decoder, jobs::PassContext& pass,
                                                std::int64_t scan_time, const std::function<void()>& after_batch) {
  auto counted = count_pending(pool, config.imported_since);
  // A failed count returns before Started is emitted, so this function sends neither Started nor
  // Failed for it.
  if (!counted) return fail(counted.error().display());
  const std::uint32_t total = *counted;
  pass.emit(jobs::ScanProgressEvent{jobs::ScanProgressEvent::Started{total}}.to_json());
  pass.progress(0, total);
  OcrPassResult result;
  // With 70 photos pending and a batch size of 32, the batches finish 32, 32 and 6, and a fourth,
  // empty one ends the loop. The stop on an empty batch is also what ends a pass that finds
  // nothing to do.
  for (;;) {
    auto batch = scan_batch(config, pool, engine, decoder, pass, total, result.finished, scan_time);
    if (!batch) {
      const std::string message = batch.error().display();
      pass.emit(jobs::ScanProgressEvent{jobs::ScanProgressEvent::Failed{message}}.to_json());
      return fail(message);
    }
    result.finished = jobs::saturating_add(result.finished, batch->finished);
    // Runs before the checks that end the loop, so pages stored in a batch that was cut short go
    // out too. It also runs after an empty batch.
    if (after_batch) after_batch();
    if (batch->share_lost) {
      result.share_unanswered = true;
      break;
    }
    if (pass.cancelled() || batch->finished == 0) break;
  }
  // A lost folder counts as cancelled in the result and in the Finished event; share_unanswered
  // tells the caller which of the two it was.
  result.cancelled = pass.cancelled() || result.share_unanswered;
  pass.emit(jobs::ScanProgressEvent{jobs::ScanProgressEvent::Finished{result.finished, result.cancelled}}.to_json());
  return result;
}

}  // namespace vornelic::ocr::indexer
