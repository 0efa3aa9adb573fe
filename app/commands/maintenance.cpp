// Housekeeping of the open library: maintenance runs and the trash reaper.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {
constexpr std::string_view kFeature = "library maintenance";
}

CommandResult library_maintenance_run(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult library_maintenance_run_if_due(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult library_maintenance_status(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult library_reaper_run_if_due(CommandCall& call) { return needs_library(call, "the trash reaper"); }

}  // namespace vornelic::app::commands
