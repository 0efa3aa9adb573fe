// Library lifecycle: creating, opening at a folder, revealing the root and the
// boot-time status. Their bodies arrive with the catalog.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {
constexpr std::string_view kFeature = "opening a library";
}

CommandResult library_create(CommandCall& call) {
  [[maybe_unused]] auto path = VORNELIC_TRY(call.args.opt_path("path"));
  return unavailable("creating a library");
}

CommandResult library_open_at(CommandCall& call) {
  [[maybe_unused]] auto path = VORNELIC_TRY(call.args.path("path"));
  return unavailable(kFeature);
}

CommandResult library_root_open(CommandCall& call) { return needs_library(call, "revealing the library folder"); }

CommandResult library_status(CommandCall&) { return unavailable(kFeature); }

}  // namespace vornelic::app::commands
