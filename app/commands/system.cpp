// Opening web links in the desktop's browser.
#include "app/system_open.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult system_open_url(CommandCall& call) {
  auto url = VORNELIC_TRY(call.args.string("url"));
  return as_reply(system::open_web_url(url));
}

}  // namespace vornelic::app::commands
