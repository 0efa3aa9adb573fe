// Importing files and adopting a folder.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {
constexpr std::string_view kAdoptionModes[] = {"index_in_place", "reorganize"};
}

CommandResult import_paths(CommandCall& call) {
  [[maybe_unused]] auto paths = VORNELIC_TRY(call.args.strings("paths"));
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return needs_library(call, "importing");
}

CommandResult library_adopt(CommandCall& call) {
  [[maybe_unused]] auto path = VORNELIC_TRY(call.args.path("path"));
  [[maybe_unused]] auto mode = VORNELIC_TRY(call.args.enumeration("mode", kAdoptionModes));
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("adopting a folder");
}

}  // namespace vornelic::app::commands
