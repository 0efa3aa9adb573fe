// The interface's busy report and the yield status.
#include "app/background.h"

#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {

CommandResult background_activity_report(CommandCall& call) {
  auto busy = VORNELIC_TRY(call.args.boolean("busy"));
  call.state().activity().set_busy(busy);
  return background::status(call.state().activity().pause_remaining());
}

CommandResult background_yield_status(CommandCall& call) {
  return background::status(call.state().activity().pause_remaining());
}

}  // namespace vornelic::app::commands
