/*
 * Tags the pending assets that have a 512-pixel thumbnail and records each outcome in the
 * database. run_batches counts the work and repeats scan_batch, which fetches some rows, has
 * tag_one decode and tag each on the background pool, and stores the labels or a failure status
 * itself. The status is also the cursor: an asset that is no longer 'pending' drops out of the
 * next query, so no position is kept between batches and a stopped pass resumes where it left off.
 */
#include "core/tags/tag_pass.h"

#include <limits>
#include <utility>
#include <variant>

#include "core/compute/job.h"
#include "core/derived/tag_rows.h"
#include "core/jobs/scan_progress.h"
#include "core/library/db/transaction.h"
#include "core/observability/log.h"
#include "core/tags/vocabulary.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/confined.h"

namespace vornelic::tags {
namespace {

using library::db::Connection;
using library::db::Pool;

// A 512-pixel WebP is a few dozen KiB; anything this large is not a thumbnail.
constexpr std::size_t kMaxThumbnailBytes = 16u * 1024 * 1024;

// Every column qualified: both tables have an id-like column and more may
// come, and an unqualified name in a join is one schema change from ambiguous.
constexpr std::string_view kThumbnailClause =
    "assets a JOIN thumbs t ON t.asset_id = a.id AND t.size = 512\n"
    "          WHERE a.tag_status = 'pending'\n"
    "            AND a.kind IN ('photo', 'live_photo', 'video')\n"
    "            AND a.deleted_at IS NULL AND a.missing_since IS NULL";

// Kept apart from EncodeFailure because scan_batch treats it differently: the share is checked
// first, and the status becomes decode_failed instead of processing_failed.
struct ReadFailure {
  std::string reason;
};
using JobOutcome = std::variant<std::vector<LabelScore>, ReadFailure, EncodeFailure>;

// Clamps instead of wrapping: -5 gives 0, and 5,000,000,000 gives 4,294,967,295.
std::uint32_t saturate(std::int64_t n) {
  if (n <= 0) return 0;
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The rows are collected in full, so the statement and the connection are given up before the slow
// tagging starts.
Result<std::vector<PendingTagAsset>, TagIndexError> pending_rows(const TagIndexConfig& config, Pool& pool) {
  std::string sql = "SELECT a.id, t.path FROM " + std::string(kThumbnailClause);
  // The parameters are numbered, so the limit stays ?1 with or without the date, although ?2 comes
  // earlier in the text.
  if (config.imported_since) sql += " AND a.imported_at >= ?2";
  sql += " ORDER BY a.imported_at ASC LIMIT ?1";
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare(sql));
  st.bind(1, static_cast<std::int64_t>(config.batch_size));
  if (config.imported_since) st.bind(2, *config.imported_since);
  std::vector<PendingTagAsset> rows;
  while (VORNELIC_TRY(st.step())) {
    std::string id_text = VORNELIC_TRY(st.read_text(0));
    auto id = Uuid::parse(id_text);
    // One unreadable id fails the whole batch, and run_batches then ends the pass with that error.
    if (!id) return fail(TagIndexError::bad_asset_id(std::move(id_text)));
    rows.push_back({*id, VORNELIC_TRY(st.read_text(1))});
  }
  return rows;
}

// Rows, search text and status in one transaction: all of it or nothing.
Result<void, TagIndexError> store_labels(const TagIndexConfig& config, Pool& pool, const Uuid& asset,
                                         const std::vector<LabelScore>& labels) {
  // An empty list of labels is stored like any other: the asset becomes 'tagged' without labels
  // and is not picked again.
  std::vector<derived::ArtifactTag> tags;
  std::vector<std::string> ids;
  for (const auto& l : labels) {
    tags.push_back({l.label_id, static_cast<double>(l.probability)});
    ids.push_back(l.label_id);
  }
  const std::string text = vocabulary::search_text(vocabulary::vocabulary(), ids);
  auto conn = VORNELIC_TRY(pool.acquire());
  // An immediate transaction takes the write lock at the start, so a wait for another writer
  // happens here and not between the writes.
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  auto written = derived::rows::write_tag_rows(*conn, asset, tags, text);
  if (!written) return fail(TagIndexError::library(written.error()));
  VORNELIC_TRY_VOID(set_tag_status(*conn, asset, "tagged"));
  // This stage is reported with the transaction still open, the next one only after the commit.
  if (config.at_stage) config.at_stage("tags_written");
  VORNELIC_TRY_VOID(tx.commit());
  if (config.at_stage) config.at_stage("tags_stored");
  return {};
}

// Runs on a pool thread and does not touch the database. Both failures come back as alternatives
// of the outcome, so the caller can tell them apart from a job that itself failed.
JobOutcome tag_one(const TagIndexConfig& config, const PendingTagAsset& row) {
  auto image = config.load_thumbnail(config.root, row.path);
  if (!image) return ReadFailure{std::move(image.error())};
  auto labels = config.tag_image(*image);
  if (!labels) return std::move(labels.error());
  return std::move(*labels);
}

}  // namespace

// Fields not set here keep the defaults of TagIndexConfig.
TagIndexConfig job_input(std::filesystem::path root, TagImageFn tag_image) {
  TagIndexConfig config;
  config.root = std::move(root);
  config.tag_image = std::move(tag_image);
  config.load_thumbnail = load_thumbnail;
  return config;
}

Result<util::RgbaImage, std::string> load_thumbnail(const std::filesystem::path& root, std::string_view path) {
  auto bytes = util::read_beneath(root, path, kMaxThumbnailBytes);
  if (!bytes) return fail("reading " + std::string(path) + ": " + bytes.error().display());
  // A thumbnail that does not decode fails in the same way as one that cannot be read, so it too
  // goes through the share check before the asset is marked.
  auto image = thumb_cache::decode_still(*bytes, std::filesystem::path(path));
  if (!image) return fail("reading " + std::string(path) + ": " + image.error().text());
  return std::move(*image);
}

// Uses the same clause as pending_rows, so the total counts the rows the batches will select.
// Without a limit the date is ?1 here.
Result<std::uint32_t, TagIndexError> count_pending(Pool& pool, std::optional<std::int64_t> imported_since) {
  std::string sql = "SELECT COUNT(*) FROM " + std::string(kThumbnailClause);
  if (imported_since) sql += " AND a.imported_at >= ?1";
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare(sql));
  if (imported_since) st.bind(1, *imported_since);
  return saturate(VORNELIC_TRY(st.single_int64()));
}

// Takes a connection rather than the pool so that store_labels can make the change inside its own
// transaction; mark_tag_status is for a change that stands alone.
Result<void, TagIndexError> set_tag_status(Connection& conn, const Uuid& asset, std::string_view status) {
  auto st = VORNELIC_TRY(conn.prepare("UPDATE assets SET tag_status = ?1 WHERE id = ?2"));
  VORNELIC_TRY_VOID(st.bind(1, status).bind(2, asset.to_string()).run());
  return {};
}

Result<void, TagIndexError> mark_tag_status(Pool& pool, const Uuid& asset, std::string_view status) {
  auto conn = VORNELIC_TRY(pool.acquire());
  return set_tag_status(*conn, asset, status);
}

// Returns how many assets were given a final status, failed ones included. A database or job error
// ends the batch, while a failure of one image is recorded on its asset and the loop goes on.
Result<std::uint32_t, TagIndexError> scan_batch(const TagIndexConfig& config, Pool& pool, jobs::PassContext& pass,
                                                std::uint32_t total, std::uint32_t done_before,
                                                bool* share_unanswered) {
  const auto rows = VORNELIC_TRY(pending_rows(config, pool));
  std::uint32_t n = 0;
  for (const auto& row : rows) {
    // Cancellation, then the wait while the interface is busy, then
    // cancellation again: a cancel during the wait stops before the asset.
    if (pass.cancelled() || !pass.may_go_on() || pass.cancelled()) return n;
    // The pool thread loads and tags the image; every database write stays on the calling thread.
    auto outcome = compute::wait_on_pool(compute::background_pool(), [&config, row] { return tag_one(config, row); });
    if (!outcome) return fail(TagIndexError::job(outcome.error().display()));
    if (auto* labels = std::get_if<std::vector<LabelScore>>(&*outcome)) {
      VORNELIC_TRY_VOID(store_labels(config, pool, row.id, *labels));
    } else if (auto* unread = std::get_if<ReadFailure>(&*outcome)) {
      // A thumbnail the folder cannot give while the folder is away is not
      // the asset's fault: it stays pending for the pass after the outage.
      if (!config.share_check()) {
        // The count alone would look like an ordinary batch. This tells run_batches to stop
        // instead of fetching the same pending row again.
        if (share_unanswered) *share_unanswered = true;
        return n;
      }
      log::warn(kIndexerTarget, "[tag] could not read thumbnail",
                {{"asset", row.id.to_string()}, {"reason", unread->reason}});
      VORNELIC_TRY_VOID(mark_tag_status(pool, row.id, "decode_failed"));
    } else {
      const auto& failed = std::get<EncodeFailure>(*outcome);
      // A run cancelled midway says nothing about the image: the asset stays pending and is not
      // counted.
      if (failed.cancelled) return n;
      log::warn(kIndexerTarget, "[tag] encoding failed", {{"asset", row.id.to_string()}, {"err", failed.message}});
      VORNELIC_TRY_VOID(mark_tag_status(pool, row.id, "processing_failed"));
    }
    ++n;
    // Counts across batches: with 40 done before, the third asset here reports 43. The total is
    // fixed at the start, so assets that become pending during the pass can carry the count beyond
    // it.
    const std::uint32_t done = jobs::saturating_add(done_before, n);
    pass.progress(done, total);
    pass.emit(jobs::ScanProgressEvent{jobs::ScanProgressEvent::Progress{done, total}}.to_json());
  }
  return n;
}

Result<std::uint32_t, std::string> run_batches(const TagIndexConfig& config, Pool& pool, jobs::PassContext& pass,
                                               const std::function<void()>& after_batch, bool* share_unanswered) {
  using Event = jobs::ScanProgressEvent;
  auto total = count_pending(pool, config.imported_since);
  if (!total) return fail(total.error().display());
  pass.progress(0, *total);
  pass.emit(Event{Event::Started{*total}}.to_json());
  std::uint32_t finished = 0;
  bool share_gone = false;
  for (;;) {
    auto n = scan_batch(config, pool, pass, *total, finished, &share_gone);
    // Assets finished before the error keep their stored results, since each was committed by
    // itself.
    if (!n) {
      std::string message = n.error().display();
      pass.emit(Event{Event::Failed{message}}.to_json());
      return fail(std::move(message));
    }
    finished = jobs::saturating_add(finished, *n);
    // Called after the last, empty batch as well, but not after one that failed.
    if (after_batch) after_batch();
    // An empty batch is the normal end: 120 pending assets in batches of 50 give 50, 50, 20, then
    // 0. The share needs its own test because it can go away after some assets of the batch were
    // done.
    if (pass.cancelled() || *n == 0 || share_gone) break;
  }
  if (share_unanswered) *share_unanswered = share_gone;
  // The second value marks a pass that was cut short, by a cancel or by the share, and may have
  // left assets pending.
  pass.emit(Event{Event::Finished{finished, pass.cancelled() || share_gone}}.to_json());
  return finished;
}

}  // namespace vornelic::tags
