/*
 * Answers tag queries from the assets and asset_tags tables and drives a whole tagging run. The
 * queries borrow a connection from the pool, while a run goes through the pass runner:
 * prerequisites are checked first, then the batches work inside an analysis pass that has the
 * caller's event sink and a cancel signal. Refusals that merely mean the run could not take its
 * turn become a count of 0; missing prerequisites and failed batches become error text.
 */
#include "core/tags/tag_scan.h"

#include <limits>

#include "core/compute/pools.h"
#include "core/download/model_catalogue.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/library/share_link.h"
#include "core/jobs/analysis_pass.h"
#include "core/jobs/scan_progress.h"
#include "core/tags/label_vectors.h"
#include "core/tags/scene_encoder.h"
#include "core/tags/scene_tagger.h"
#include "core/tags/tag_pass.h"

namespace vornelic::tags {
// Takes the two figures in separate queries, pending first, so an asset tagged in between by a
// running pass can show up in both.
Result<TagCounts, TagIndexError> tag_counts(library::db::Pool& pool) {
  TagCounts counts;
  counts.pending = VORNELIC_TRY(count_pending(pool, std::nullopt));
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged' AND deleted_at IS NULL"));
  const std::int64_t tagged = VORNELIC_TRY(st.single_int64());
  // COUNT(*) is 64-bit: 4294967296 would wrap to 0 in a plain cast, here it becomes 4294967295.
  counts.tagged = tagged <= 0 ? 0
                  : tagged > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(tagged);
  return counts;
}

Result<std::vector<std::string>, TagIndexError> asset_label_ids(library::db::Pool& pool, const Uuid& asset) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(
      conn->prepare("SELECT label_id FROM asset_tags WHERE asset_id = ?1 ORDER BY probability DESC, label_id"));
  st.bind(1, asset.to_string());
  std::vector<std::string> ids;
  while (VORNELIC_TRY(st.step())) ids.push_back(VORNELIC_TRY(st.read_text(0)));
  return ids;
}

Result<std::uint32_t, std::string> run_tag_scan(jobs::PassRunner& runner, std::shared_ptr<library::Library> library,
                                                std::optional<std::int64_t> imported_since, jobs::EventSink events) {
  // Before anything else: a build without label vectors can tag nothing, and
  // must not mark anything tagged.
  const auto& vectors = label_vectors();
  if (!vectors) return fail(vectors.error());
  // An early look at the lease; it can still be taken before the pass starts, which then comes
  // back as held_elsewhere below and gives the same 0.
  auto holder = VORNELIC_TRY(library::ml::lease_holder(*library));
  if (holder) return 0u;

  jobs::AnalysisPass request;
  request.kind = jobs::PassKind::tags;
  request.cancel = jobs::JobKind::tag_scan;
  request.events = std::move(events);
  request.epoch = runner.epoch();
  // One attempt under the lease; the entry runs another when the library
  // folder went away under it and came back (the asset it could not read is
  // still pending then).
  auto end = jobs::run_analysis_pass(
      runner, *library, request, [&](jobs::PassContext& pass, bool) -> Result<std::uint64_t, std::string> {
        auto set = model_catalogue::tag_set();
        if (!set) return fail(set.error().display());
        const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
        auto encoder = VORNELIC_TRY(shared_scene_encoder(*set, options));
        jobs::ingest_before_job(*library, derived::DerivedKind::tags);
        // The pass's cancel goes into the tagger as well, so that a stop can reach an image that
        // is being encoded.
        TagIndexConfig config = job_input(library->root, scene_tagger(encoder, *vectors, pass.cancel()));
        config.imported_since = imported_since;
        // The default check says yes every time; with it, a thumbnail unreadable because the
        // folder vanished would count against the asset instead of leaving it pending.
        config.share_check = [&library] { return library::ml_job::confirm_share_or_cancel(*library); };
        auto finished =
            run_batches(config, *library->pool, pass, [&] { jobs::export_artifacts(*library, derived::DerivedKind::tags); });
        if (!finished) return fail(std::move(finished.error()));
        return std::uint64_t{*finished};
      });
  if (!end) {
    // Another tagging pass, another library: nothing ran.
    const auto kind = end.error().kind;
    if (kind == jobs::Refusal::Kind::busy || kind == jobs::Refusal::Kind::library_changed ||
        kind == jobs::Refusal::Kind::cancelled || kind == jobs::Refusal::Kind::held_elsewhere)
      return 0u;
    // Passes the detail on bare; the remaining refusals are worded by display().
    if (kind == jobs::Refusal::Kind::failed) return fail(end.error().detail);
    return fail(end.error().display());
  }
  return jobs::saturating_add(0, end->total);
}

}  // namespace vornelic::tags
