// Reading and choosing the performance mode.
#include "app/performance.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {
// Reports the performance mode held in a config snapshot, or applies a newly chosen one.
CommandResult performance_get(CommandCall& call) {
  return performance::report(call.state().config_snapshot().performance_mode);
}

CommandResult performance_set(CommandCall& call) {
  auto index = VORNELIC_TRY(call.args.enumeration("mode", kPerformanceModes));
  // The index is cast straight to the enum, so kPerformanceModes must keep PerformanceMode's
  // order.
  return as_reply(performance::apply_mode(call.services.shell, call.state(), static_cast<PerformanceMode>(index)));
}

}  // namespace vornelic::app::commands
