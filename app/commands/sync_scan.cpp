// library_sync_scan and library_watch: the catalog brought in line with the
// library folder (now, or as the folder changes), then what other devices wrote
// taken in; progress goes to the page as it happens. The passes are the import
// subsystem's, run on the pass runner.
#include "app/commands/commands.h"
#include "core/import/folder_sync.h"

namespace vornelic::app::commands {
namespace {

// Sends each message to the page; a closed page drops them.
jobs::EventSink event_sink(Channel channel) {
  return [channel = std::move(channel)](const nlohmann::ordered_json& message) { (void)channel.send(message); };
}

}  // namespace

CommandResult library_sync_scan(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto stats = VORNELIC_TRY(as_reply(import::folder_sync::sync_scan(call.state().passes(), std::move(library), offset,
                                                                    event_sink(std::move(channel)))));
  return Json(import::reconcile::to_json(stats));
}

CommandResult library_watch(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryState& state = call.state();
  auto library = VORNELIC_TRY(state.open_library());
  library.reset();  // the watch takes the library afresh for each pass
  auto library_at = [&state](std::uint64_t epoch) { return state.library_at(epoch); };
  return as_reply(import::folder_sync::watch(state.passes(), library_at, offset, event_sink(std::move(channel))));
}

}  // namespace vornelic::app::commands
