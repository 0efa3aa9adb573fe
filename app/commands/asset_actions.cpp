// Taking assets out of the library: reveal in the file manager, copy to the
// clipboard, export into a folder.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/system_open.h"
#include "core/library/library.h"
#include "core/query/asset_export.h"
#include "core/query/asset_image.h"
#include "core/query/asset_reveal.h"
#include "core/query/asset_view.h"

namespace vornelic::app::commands {

CommandResult library_asset_reveal(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  const auto target = VORNELIC_TRY(as_reply(query::asset_reveal::reveal_target(*library, id)));
  return as_reply(system::reveal_file(target));
}

// Decodes here (on the blocking pool), then hands the pixels to the main thread
// and returns: the reply goes out when the clipboard holds the image, and no
// thread waits for the main loop meanwhile.
CommandResult library_asset_copy_image(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto image = query::asset_image::decode_asset_rgba(*library, id.to_string());
  library.reset();
  auto pixels = VORNELIC_TRY(as_reply(std::move(image)));
  Responder reply = call.take_reply();
  call.services.shell.write_clipboard_image(std::move(pixels), [reply](Result<void, std::string> outcome) {
    reply(outcome ? Reply{true, Json(nullptr)} : Reply{false, Json(outcome.error())});
  });
  return Json(nullptr);
}

CommandResult library_asset_export(CommandCall& call) {
  auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  auto dest = VORNELIC_TRY(call.args.path("destDir"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // A cancel sent before this export began is not for it.
  const CancelFlag& cancelled = call.state().cancel_flag(JobKind::asset_export);
  cancelled->store(false, std::memory_order_release);
  auto summary = query::asset_export::export_assets(*library, ids, dest, &cancelled);
  Json failed = Json::array();
  for (const auto& f : summary.failed) failed.push_back(Json{{"id", f.id.to_string()}, {"error", f.error}});
  return Json{{"exported", summary.exported}, {"failed", std::move(failed)}, {"cancelled", summary.cancelled}};
}

}  // namespace vornelic::app::commands
