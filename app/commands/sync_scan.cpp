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
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto stats = import::folder_sync::sync_scan(call.state().passes(), std::move(library), offset,
                                              event_sink(std::move(channel)));
  if (!stats) return fail(text_error(stats.error()));
  return Json(import::reconcile::to_json(*stats));
}

CommandResult library_watch(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryState& state = call.state();
  if (!state.library()) return fail(text_error(std::string(kNoLibraryOpen)));
  auto library_at = [&state](std::uint64_t epoch) { return state.library_at(epoch); };
  auto watched = import::folder_sync::watch(state.passes(), library_at, offset, event_sink(std::move(channel)));
  if (!watched) return fail(text_error(watched.error()));
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
