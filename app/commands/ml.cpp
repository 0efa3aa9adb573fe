// The analysis lease of the open library.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {

CommandResult ml_lease_status(CommandCall& call) { return needs_library(call, "the analysis lease"); }

}  // namespace vornelic::app::commands
