// Text recognition ("Live Text"): the status of its models, their download,
// the library pass, one photo recognised now, and a photo's stored page. The
// engines of the two uses are cached apart: the pass's on the background
// inference threads without spinning, the single photo's on the foreground
// ones with spinning.
#include <limits>

#include "app/commands/commands.h"
#include "app/commands/download.h"
#include "app/model_cache.h"
#include "core/compute/pools.h"
#include "core/derived/ingest.h"
#include "core/download/model_download.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/ocr/engine_loader.h"
#include "core/ocr/load_image.h"
#include "core/ocr/ocr_pass.h"
#include "core/ocr/page_store.h"
#include "core/ocr/status.h"
#include "core/query/asset_image.h"
#include "core/runtime/runtime.h"

namespace vornelic::app::commands {
namespace {

using OcrEngineKey = model_cache::EngineKey<std::vector<ocr::OcrPack>>;
using OcrEngineCache = model_cache::EngineCache<const ocr::OcrEngine, OcrEngineKey>;

// Process-wide, never destroyed: engines outlive any library.
OcrEngineCache& interactive_engines() {
  static auto* cache = new OcrEngineCache();
  return *cache;
}
OcrEngineCache& pass_engines() {
  static auto* cache = new OcrEngineCache();
  return *cache;
}

// Blocking (the callers run on the blocking pool or the text worker): the cached engine for the
// packs installed now and these settings, else a new one.
Result<std::shared_ptr<const ocr::OcrEngine>, std::string> engine_for(OcrEngineCache& cache,
                                                                      mlrt::InferenceOptions options) {
  auto set = ocr::engine::model_files_for_packs(model_catalogue::kAllPacks);
  if (!set) return fail(set.error().display());
  OcrEngineKey key{options, ocr::engine::installed_packs(*set)};
  auto got = cache.get(key, [set = *set, options]() -> OcrEngineCache::Loaded {
    auto engine = ocr::engine::load_ocr_engine(set, options);
    if (!engine) return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::move(engine.error())));
    return std::move(*engine);
  });
  if (!got) return fail(got.error().display());
  return std::move(*got);
}

std::vector<ocr::OcrPack> packs_of(const std::vector<std::size_t>& indexes) {
  std::vector<ocr::OcrPack> packs;
  for (std::size_t i : indexes) packs.push_back(model_catalogue::kAllPacks[i]);
  return packs;
}

jobs::EventSink event_sink(Channel channel) {
  return [channel = std::move(channel)](const nlohmann::ordered_json& message) { (void)channel.send(message); };
}

// {"code":"ml_running_elsewhere","device":…}, compact.
Json running_elsewhere(const std::string& device) {
  json::Value v = json::Value::object();
  v["code"] = "ml_running_elsewhere";
  v["device"] = device;
  return text_error(json::to_compact(v));
}

// Another device's page of the photo, taken in when the photo is still pending
// here and its artifact is on the share; none otherwise (it is recognised here).
Result<std::optional<ocr::OcrPage>, std::string> shared_page(library::Library& library, const Uuid& id) {
  auto applied = derived::ingest::ingest_asset(library, derived::DerivedKind::ocr, id);
  if (!applied) return fail(applied.error().display());
  if (!*applied) return std::optional<ocr::OcrPage>{};
  auto page = ocr::indexer::load_ocr_page(library.pool, id);
  if (!page) return fail(page.error().display());
  return std::move(*page);
}

std::int64_t scan_time(const library::Library& library) {
  const std::uint64_t ms = library.clock->now_ms();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

}  // namespace

CommandResult ocr_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto set = ocr::engine::model_files_for_packs(model_catalogue::kAllPacks);
  if (!set) return fail(text_error(set.error().display()));
  auto counts = VORNELIC_TRY(as_reply(ocr::ocr_counts(library->pool)));
  return ocr::status_json(*set, counts);
}

// Its failure is its reply, not a rejection: null is the one success.
CommandResult ocr_models_download(CommandCall& call) {
  auto packs = VORNELIC_TRY(call.args.enumerations("packs", kOcrPackNames));
  return run_download(call, {.set = download_set(ocr::engine::model_files_for_packs(packs_of(packs))),
                             .failure_reply = FailureReply::resolved});
}

CommandResult ocr_scan_run(CommandCall& call) {
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto since = VORNELIC_TRY(call.args.opt_i64("importedSinceUnixMs"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto holder = library::ml::lease_holder(*library);
  if (!holder) return fail(text_error(holder.error()));
  // Another device runs the analysis: the page says which, as for faces.
  if (*holder) return Json{{"code", "ml_running_elsewhere"}, {"device", **holder}};
  // The pass's engine, under the lease: the background inference threads, no spinning.
  const ocr::EngineSource engine = [] {
    return engine_for(pass_engines(), {compute::pools_snapshot().background_inference_threads, false});
  };
  auto finished = VORNELIC_TRY(as_reply(ocr::run_ocr_pass(call.state().passes(), library, engine,
                                                          ocr::PassCall{since, event_sink(std::move(channel))})));
  return Json(finished);
}

CommandResult ocr_asset_texts(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto page = VORNELIC_TRY(as_reply(ocr::indexer::load_ocr_page(library->pool, id)));
  if (!page) return Json(nullptr);
  return json::parse_strict(ocr::page_json(*page)).value();
}

CommandResult ocr_recognize_asset(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // Another device's result first, and another device's lease: neither loads a model.
  auto shared = shared_page(*library, id);
  if (!shared) return fail(text_error(shared.error()));
  if (*shared) return json::parse_strict(ocr::page_json(**shared)).value();
  auto holder = library::ml::lease_holder(*library);
  if (!holder) return fail(text_error(holder.error()));
  if (*holder) return fail(running_elsewhere(**holder));
  // The single photo's engine: the foreground inference threads, spinning.
  const compute::PoolSizes sizes = compute::pools_snapshot();
  auto engine = engine_for(interactive_engines(), {sizes.foreground_inference_threads, true});
  if (!engine) return fail(text_error(engine.error()));
  library = VORNELIC_TRY(call.state().open_library());
  // It may have come in while the engine loaded.
  shared = shared_page(*library, id);
  if (!shared) return fail(text_error(shared.error()));
  if (*shared) return json::parse_strict(ocr::page_json(**shared)).value();
  auto lease = library::ml_job::acquire_ml_lease(*library, library::ml_job::new_cancel_flag());
  if (!lease) return fail(error_reply(lease.error()));
  if (auto* held = std::get_if<library::ml_job::HeldBy>(&*lease)) return fail(running_elsewhere(held->device_name));
  // The page goes out to other devices, whatever became of it, before the lease is given back.
  auto lease_back = [&] {
    jobs::export_artifacts(*library, derived::DerivedKind::ocr);
    library::ml_job::release_ml_lease(std::get<library::ml_job::MlLease>(std::move(*lease)));
  };
  const auto recognise = [&]() -> Result<ocr::OcrPage, std::string> {
    auto original = query::asset_image::load_asset_image(*library, id.to_string());
    if (!original) return fail(std::move(original.error()));
    auto image = ocr::decode_bounded(original->bytes, original->path, original->orientation);
    if (!image) return fail(std::move(image.error()));
    auto lines = (*engine)->recognize(*image);
    if (!lines) return fail(lines.error().display());
    ocr::OcrPage page{image->width, image->height, std::move(*lines)};
    auto saved = ocr::indexer::save_ocr_page(library->pool, id, page, scan_time(*library));
    if (!saved) return fail(saved.error().display());
    return page;
  };
  auto page = recognise();
  lease_back();
  if (!page) return fail(text_error(page.error()));
  return json::parse_strict(ocr::page_json(*page)).value();
}

}  // namespace vornelic::app::commands
