// Opening web links in the desktop's browser.
#include "app/system_open.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult system_open_url(CommandCall& call) {
  auto url = VORNELIC_TRY(call.args.string("url"));
  if (auto opened = system::open_web_url(url); !opened) return fail(text_error(opened.error()));
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
