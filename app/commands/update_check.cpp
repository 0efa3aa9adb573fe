// Whether a newer release exists.
#include "app/update.h"

#include "app/commands/commands.h"
#include "app/version.h"

namespace vornelic::app::commands {

CommandResult update_check(CommandCall&) {
  auto status = update::check(kAppVersion);
  if (!status) return fail(text_error(status.error()));
  return std::move(status).value();
}

}  // namespace vornelic::app::commands
