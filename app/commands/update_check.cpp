// Whether a newer release exists.
#include "app/update.h"

#include "app/commands/commands.h"
#include "app/version.h"

namespace vornelic::app::commands {

CommandResult update_check(CommandCall&) {
  return as_reply(update::check(kAppVersion));
}

}  // namespace vornelic::app::commands
