// The tag commands: whether tagging can run and how much is left, the scene
// model's download, the pass, and one asset's labels. Also the clipboard.
#include <system_error>

#include "core/download/model_catalogue.h"
#include "core/download/model_download.h"
#include "core/download/model_store.h"
#include "core/library/library.h"
#include "core/tags/label_vectors.h"
#include "core/tags/tag_scan.h"
#include "core/tags/vocabulary.h"

#include "app/commands/commands.h"
#include "app/commands/download.h"

namespace vornelic::app::commands {
namespace {

// Reports whether photos can be tagged, starts the model download and the tag pass, reads the
// labels of one asset, and writes text to the clipboard. Commands read their arguments before
// opening the library, and a failed step ends the call with its error. The pass reports through a
// sink that owns its channel and ignores failed sends, so a closed page does not stop tagging.
jobs::EventSink channel_sink(Channel channel) {
  return [channel = std::move(channel)](const nlohmann::ordered_json& message) { (void)channel.send(message); };
}

}  // namespace

CommandResult clipboard_write_text(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("text"));
  return as_reply(call.services.shell.write_clipboard_text(text));
}

// {backend, model_installed, runtime_installed, counts {pending, tagged},
// will_tag, labels_available, unavailable_reason, models}: will_tag needs the
// label vectors too, and unavailable_reason says why a build cannot tag.
CommandResult tags_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto set = VORNELIC_TRY(as_reply(model_catalogue::tag_set()));
  const auto rows = model_store::model_files_status(set);
  // The first row is taken as the model, so the set's order matters. A file that is present but
  // not usable gives model_installed true and will_tag false, and an empty set gives false for
  // both.
  const bool model_installed = !rows.empty() && rows.front().present;
  const bool model_loadable = !rows.empty() && rows.front().usable();
  const bool runtime_installed = model_store::installed_runtime(set).has_value();
  auto counts = VORNELIC_TRY(as_reply(tags::tag_counts(*library->pool)));
  const auto& vectors = tags::label_vectors();
  Json out = Json::object();
  out["backend"] = "onnx";
  out["model_installed"] = model_installed;
  out["runtime_installed"] = runtime_installed;
  out["counts"] = Json{{"pending", counts.pending}, {"tagged", counts.tagged}};
  out["will_tag"] = model_loadable && runtime_installed && vectors.has_value();
  out["labels_available"] = vectors.has_value();
  out["unavailable_reason"] = vectors ? Json(nullptr) : Json(vectors.error());
  out["models"] = model_store::status_json(rows);
  return out;
}

CommandResult tags_models_download(CommandCall& call) {
  return run_download(call, {.set = download_set(model_catalogue::tag_set())});
}

CommandResult tags_scan_run(CommandCall& call) {
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto since = VORNELIC_TRY(call.args.opt_i64("importedSinceUnixMs"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // The scan takes over both the library handle and the channel, so neither may be used after this
  // call; the reply carries only the number it returns.
  auto n = VORNELIC_TRY(as_reply(tags::run_tag_scan(call.state().passes(), std::move(library), since,
                                                    channel_sink(std::move(channel)))));
  return Json(n);
}

CommandResult tags_for_asset(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto locale = VORNELIC_TRY(call.args.string("locale"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // The catalog yields label ids, and names are looked up per call, so one asset can be answered
  // in another locale without touching stored data.
  auto ids = VORNELIC_TRY(as_reply(tags::asset_label_ids(*library->pool, id)));
  Json out = Json::array();
  for (auto& name : tags::vocabulary::display_names(tags::vocabulary::vocabulary(), ids, tags::tag_locale_from(locale)))
    out.push_back(std::move(name));
  return out;
}

}  // namespace vornelic::app::commands
