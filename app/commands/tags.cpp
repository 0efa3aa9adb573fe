// The clipboard.
#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult clipboard_write_text(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("text"));
  auto written = call.services.shell.write_clipboard_text(text);
  if (!written) return fail(text_error(written.error()));
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
