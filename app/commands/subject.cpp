// Select Subject: the subject mask of a photo (made sure of, and its bytes for
// the editor), the cut-out on the clipboard or as a PNG file, and the model's
// status and download. The segmenter is kept in the session cache with the
// foreground thread count; the page counts a running command as foreground
// activity, so background passes hold back meanwhile.
#include "app/commands/subject.h"

#include "app/commands/commands.h"
#include "app/commands/download.h"
#include "app/model_cache.h"
#include "core/compute/pools.h"
#include "core/download/model_catalogue.h"
#include "core/download/model_download.h"
#include "core/download/model_store.h"
#include "core/library/library.h"
#include "core/query/asset_view.h"
#include "core/runtime/runtime.h"
#include "core/subject/subject_masks.h"

namespace vornelic::app::commands {
namespace {

using SegmenterCache = model_cache::EngineCache<const subject::Segmenter, model_cache::EngineKey<>>;
SegmenterCache& segmenter_cache() {
  static SegmenterCache cache;
  return cache;
}

Result<std::shared_ptr<const subject::Segmenter>, mlrt::Error> shared_segmenter() {
  const mlrt::InferenceOptions options{compute::pools_snapshot().foreground_inference_threads, true};
  auto set = model_catalogue::subject_set();
  if (!set) return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, set.error().display()));
  return segmenter_cache().get(
      model_cache::EngineKey<>{options}, [set = *set, options]() -> SegmenterCache::Loaded {
        return subject::load_segmenter(set, options);
      });
}

}  // namespace

void register_subject_masks() { subject::register_mask_maker(shared_segmenter); }

CommandResult subject_detect(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto mask = VORNELIC_TRY(as_reply(subject::detect(*library, id, shared_segmenter)));
  return Json{{"width", mask.width}, {"height", mask.height}};
}

// LE u32 width, LE u32 height, then the mask bytes row by row.
CommandResult subject_mask(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto mask = VORNELIC_TRY(as_reply(subject::mask_for_editor(*library, id, shared_segmenter)));
  std::vector<std::uint8_t> out;
  out.reserve(8 + mask.pixels.size());
  for (std::uint32_t v : {mask.width, mask.height})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), mask.pixels.begin(), mask.pixels.end());
  return Json::binary(std::move(out));
}

// The reply goes out once the clipboard holds the image.
CommandResult subject_cutout_copy(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto image = [&] {
      return subject::cutout(*library, id, shared_segmenter);
  }();
  library.reset();
  auto pixels = VORNELIC_TRY(as_reply(std::move(image)));
  Responder reply = call.take_reply();
  call.services.shell.write_clipboard_image(std::move(pixels), [reply](Result<void, std::string> outcome) {
    reply(outcome ? Reply{true, Json(nullptr)} : Reply{false, Json(outcome.error())});
  });
  return Json(nullptr);
}

CommandResult subject_cutout_export(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto dest = VORNELIC_TRY(call.args.path("destDir"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto view = VORNELIC_TRY(as_reply(query::asset_view::load(library->root, *library->pool, id)));
  if (!view) return fail(text_error("asset " + id.to_string() + " not found"));
  auto image = [&] {
      return subject::cutout(*library, id, shared_segmenter);
  }();
  auto cut = VORNELIC_TRY(as_reply(std::move(image)));
  auto path = VORNELIC_TRY(as_reply(subject::save_cutout_png(cut, dest, subject::cutout_file_name(view->filename))));
  return Json(path.string());
}

// {backend, models, will_segment}: Select Subject is offered when every file is
// there and none failed to load.
CommandResult subject_models_status(CommandCall&) {
  auto set = VORNELIC_TRY(as_reply(model_catalogue::subject_set()));
  const auto rows = model_store::model_files_status(set);
  bool all = !rows.empty();
  for (const auto& row : rows) all = all && row.usable();
  Json out = Json::object();
  out["backend"] = "onnx";
  out["models"] = model_store::status_json(rows);
  out["will_segment"] = all;
  return out;
}

CommandResult subject_models_download(CommandCall& call) {
  return run_download(call, {.set = download_set(model_catalogue::subject_set())});
}

}  // namespace vornelic::app::commands
