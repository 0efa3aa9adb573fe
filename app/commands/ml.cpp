// ml_lease_status: which other device runs the analysis of this library, if any.
#include "app/commands/commands.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"

namespace vornelic::app::commands {

CommandResult ml_lease_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto holder = VORNELIC_TRY(as_reply(library::ml::lease_holder(*library)));
  Json out = Json::object();
  if (holder) out["held_by"] = *holder;
  else out["held_by"] = nullptr;
  return out;
}

}  // namespace vornelic::app::commands
