// The clipboard.
#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult clipboard_write_text(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("text"));
  return as_reply(call.services.shell.write_clipboard_text(text));
}

}  // namespace vornelic::app::commands
