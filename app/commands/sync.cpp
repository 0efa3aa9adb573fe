// Folder reconciliation, watching and sync status.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {
// Checks the arguments of the folder sync commands, then answers each through needs_library under
// one shared feature name.
constexpr std::string_view kFeature = "folder sync";
}

CommandResult library_sync_scan(CommandCall& call) {
  // The values are read only for checking: a missing or mistyped offset or channel ends the call
  // with its own argument error before needs_library is asked.
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return needs_library(call, kFeature);
}

CommandResult library_sync_status(CommandCall& call) { return needs_library(call, kFeature); }

CommandResult library_watch(CommandCall& call) {
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return needs_library(call, kFeature);
}

}  // namespace vornelic::app::commands
