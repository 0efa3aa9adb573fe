// The People view's face scan: the scans (pending photos, "Look again", the
// full reset), their progress record, the pending count, the face models'
// status and download, and the crop back-fill. The passes are the faces
// subsystem's, run on the pass runner.
#include <limits>

#include <asio/post.hpp>

#include "app/commands/commands.h"
#include "app/commands/download.h"
#include "app/model_cache.h"
#include "core/compute/pools.h"
#include "core/derived/faces_generation.h"
#include "core/download/model_catalogue.h"
#include "core/download/model_download.h"
#include "core/download/model_store.h"
#include "core/faces/face_crops_backfill.h"
#include "core/faces/face_models.h"
#include "core/faces/face_pipeline.h"
#include "core/faces/face_store.h"
#include "core/faces/processing_status.h"
#include "core/jobs/analysis_pass.h"
#include "core/runtime/runtime.h"
#include "core/util/file_io.h"

namespace vornelic::app::commands {
namespace {

namespace fp = faces::face_pipeline;

// The face models of the process, kept from scan to scan: loaded again only
// when the performance mode changed the background thread count.
using FaceModelCache = model_cache::EngineCache<const faces::FaceModels, model_cache::EngineKey<>>;
FaceModelCache& face_model_cache() {
  static FaceModelCache cache;
  return cache;
}

fp::ModelSource face_models() {
  return []() -> Result<std::shared_ptr<const faces::FaceModels>, std::string> {
    const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
    auto set = model_catalogue::face_set();
    if (!set) return fail(set.error().display());
    auto loaded = face_model_cache().get(
        model_cache::EngineKey<>{options}, [set = *set, options]() -> FaceModelCache::Loaded {
          auto models = faces::load_face_models(set, options);
          if (!models) return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, models.error()));
          return *models;
        });
    if (!loaded) return fail(loaded.error().display());
    return *loaded;
  };
}

// What the first attempt resets before the pass.
enum class Reset { none, keep_people, everything };

// Either reset is followed by a new faces generation, so every other device
// discards its faces too and this device's new ones go to a folder of their own.
Result<void, std::string> reset_for(library::Library& library, Reset reset) {
  switch (reset) {
    case Reset::none: return {};
    case Reset::keep_people: {
      auto count = faces::people_count(*library.pool);
      if (!count) return fail(library::LibraryError(count.error()).display());
      auto r = *count == 0 ? faces::reset_all_faces(*library.pool) : faces::reset_for_rescan_preserving_people(*library.pool);
      if (!r) return fail(r.error().display());
      break;
    }
    case Reset::everything: {
      if (auto r = faces::delete_synced_people(library); !r) return fail(r.error().display());
      if (auto r = faces::reset_all_faces(*library.pool); !r) return fail(r.error().display());
      break;
    }
  }
  if (auto r = derived::generation::start_faces_generation(library); !r) return fail(r.error().display());
  return {};
}

// A scan replies how many photos it analysed, 0 when nothing was pending;
// a scan already running and a lease held elsewhere have replies of their own.
Json refusal_reply(std::string_view code) {
  Json out = Json::object();
  out["code"] = code;
  return out;
}

// Attempts under the analysis lease through the one analysis entry: a scan
// whose library folder stopped answering waits for it and goes on (without a
// second reset); a cancel, the user's or the lease lost to another device,
// ends the scan. The artifact hand-off of kind faces happens in the pass.
CommandResult run_scan(CommandCall& call, Reset reset) {
  LibraryState& state = call.state();
  auto library = VORNELIC_TRY(state.open_library());
  jobs::AnalysisPass request;
  request.kind = jobs::PassKind::faces;
  request.cancel = JobKind::face_scan;
  request.epoch = state.passes().epoch();
  auto ran = jobs::run_analysis_pass(
      state.passes(), *library, request, [&](jobs::PassContext& pass, bool resumed) -> Result<std::uint64_t, std::string> {
        if (!resumed) VORNELIC_TRY_VOID(reset_for(*library, reset));
        auto result = fp::run_face_pass(*library, pass, face_models(), fp::face_job_config(*library));
        if (!result) return fail(std::move(result.error()));
        return std::uint64_t{result->handled};
      });
  if (!ran) {
    switch (ran.error().kind) {
      case jobs::Refusal::Kind::busy: return refusal_reply("scan_running");
      case jobs::Refusal::Kind::cancelled:
      case jobs::Refusal::Kind::library_changed: return Json(0);
      case jobs::Refusal::Kind::held_elsewhere: {
        Json out = refusal_reply("ml_running_elsewhere");
        out["device"] = ran.error().detail;
        return out;
      }
      case jobs::Refusal::Kind::no_lease:
      case jobs::Refusal::Kind::failed: return fail(text_error(ran.error().display()));
    }
  }
  if (ran->held_by) {
    // A later attempt met another device's lease: what the earlier ones did
    // stays done, and the page says who holds it now.
    Json out = refusal_reply("ml_running_elsewhere");
    out["device"] = *ran->held_by;
    return out;
  }
  return Json(std::min<std::uint64_t>(ran->total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

CommandResult people_scan_run(CommandCall& call) { return run_scan(call, Reset::none); }
CommandResult people_rescan(CommandCall& call) { return run_scan(call, Reset::keep_people); }
CommandResult people_rescan_full(CommandCall& call) { return run_scan(call, Reset::everything); }

CommandResult people_pending_count(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto counts = VORNELIC_TRY(as_reply(fp::pending_face_scan_counts(*library)));
  // What the page calls "photos not scanned yet": videos wait too, but only to be marked.
  return Json(std::min<std::uint64_t>(counts.pending_photos, std::numeric_limits<std::uint32_t>::max()));
}

// On the main thread: the answer comes from memory; a leftover of a pass that
// no longer runs is stored back as idle on the blocking pool.
CommandResult people_processing_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  LibraryState& state = call.state();
  const bool running = state.passes().status(jobs::PassKind::faces).running;
  auto shown = faces::shown_processing_status(*library, running);
  if (shown.leftover)
    asio::post(runtime::global().blocking_executor(), [library, runner = state.shared_passes()] {
      // Looked at again there: a scan may have begun in the meantime.
      (void)faces::processing_status(*library, runner->status(jobs::PassKind::faces).running);
    });
  return shown.status.to_json();
}

CommandResult people_pipeline_info(CommandCall&) {
  auto set = model_catalogue::face_set();
  if (!set) return fail(text_error(std::string(set.error().display())));
  const auto rows = model_store::model_files_status(*set);
  bool all = !rows.empty();
  for (const auto& r : rows) all = all && r.usable();
  Json out = Json::object();
  out["backend"] = "onnx";
  out["models_dir"] = util::lossy_utf8(set->models_dir.string());
  out["models"] = model_store::status_json(rows);
  out["will_detect_faces"] = all;
  return out;
}

CommandResult people_models_download(CommandCall& call) {
  return run_download(call, {.set = download_set(model_catalogue::face_set())});
}

CommandResult people_face_crops_backfill(CommandCall& call) {
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryState& state = call.state();
  auto library = VORNELIC_TRY(state.open_library());
  jobs::PassRequest request;
  request.kind = jobs::PassKind::face_crops;
  request.cancel = JobKind::face_crops;
  request.pause_for_activity = true;
  request.events = [channel](const nlohmann::ordered_json& message) { (void)channel.send(message); };
  auto ran = state.passes().run(request, [&](jobs::PassContext& pass) {
    return faces::face_crops::backfill(*library, pass);
  });
  if (!ran) {
    if (ran.error().kind == jobs::Refusal::Kind::busy) return refusal_reply("backfill_running");
    if (ran.error().kind == jobs::Refusal::Kind::cancelled) return Json(0);
    return fail(text_error(ran.error().display()));
  }
  if (!*ran) return fail(text_error(ran->error()));
  return Json(**ran);
}

}  // namespace vornelic::app::commands
