#include "core/tags/tag_scan.h"

#include <limits>

#include "core/compute/pools.h"
#include "core/download/model_catalogue.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/library/share_link.h"
#include "core/jobs/scan_progress.h"
#include "core/tags/label_vectors.h"
#include "core/tags/scene_encoder.h"
#include "core/tags/scene_tagger.h"
#include "core/tags/tag_pass.h"

namespace vornelic::tags {
namespace {

// How long a pass whose library folder went away waits before it looks again.
constexpr auto kShareRetry = std::chrono::seconds(2);

}  // namespace

Result<TagCounts, TagIndexError> tag_counts(library::db::Pool& pool) {
  TagCounts counts;
  counts.pending = VORNELIC_TRY(count_pending(pool, std::nullopt));
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT COUNT(*) FROM assets WHERE tag_status = 'tagged' AND deleted_at IS NULL"));
  const std::int64_t tagged = VORNELIC_TRY(st.single_int64());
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
  auto holder = VORNELIC_TRY(library::ml::lease_holder(*library));
  if (holder) return 0u;

  jobs::PassRequest request;
  request.kind = jobs::PassKind::tags;
  request.cancel = jobs::JobKind::tag_scan;
  request.events = std::move(events);
  request.pause_for_activity = true;
  request.epoch = runner.epoch();
  struct Run {
    std::uint32_t finished = 0;
    bool share_unanswered = false;
  };
  std::uint32_t total = 0;
  for (;;) {
    // One run under the analysis lease; another device holding it ends the call.
    auto ran = runner.run(request, [&](jobs::PassContext& pass) -> Result<Run, std::string> {
      auto set = model_catalogue::tag_set();
      if (!set) return fail(set.error().display());
      const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
      auto encoder = VORNELIC_TRY(shared_scene_encoder(*set, options));
      auto lease = library::ml_job::acquire_ml_lease(*library, pass.cancel());
      if (!lease) return fail(lease.error().display());
      if (std::holds_alternative<library::ml_job::HeldBy>(*lease)) return Run{};
      TagIndexConfig config = job_input(library->root, scene_tagger(encoder, *vectors, pass.cancel()));
      config.imported_since = imported_since;
      config.share_check = [root = library->root] { return library::share_link::folder_answers(root); };
      Run run;
      auto finished = run_batches(config, *library->pool, pass, {}, &run.share_unanswered);
      library::ml_job::release_ml_lease(std::get<library::ml_job::MlLease>(std::move(*lease)));
      if (!finished) return fail(std::move(finished.error()));
      run.finished = *finished;
      return run;
    });
    if (!ran) {
      // Another tagging pass, a cancel before the start, another library: nothing ran.
      if (ran.error().kind == jobs::Refusal::Kind::no_lease) return fail(ran.error().display());
      return total;
    }
    if (!*ran) return fail(std::move(ran->error()));
    total = jobs::saturating_add(total, (*ran)->finished);
    if (!(*ran)->share_unanswered) return total;
    // The library folder went away under the pass: wait for it, then go on
    // where the pass stopped; a cancel or another library ends the call.
    const compute::CancelFlag& cancel = runner.cancel_cell(jobs::JobKind::tag_scan);
    cancel->store(false);
    while (!library::share_link::probe(*library)) {
      if (!runner.wait_until(std::chrono::steady_clock::now() + kShareRetry, *request.epoch)) return total;
      if (compute::is_cancelled(cancel)) return total;
    }
  }
}

}  // namespace vornelic::tags
