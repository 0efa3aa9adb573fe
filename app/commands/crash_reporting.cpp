// Crash-report consent.
#include "app/crash_reporting.h"

#include "app/commands/commands.h"
#include "core/observability/panic_hook.h"

namespace vornelic::app::commands {

CommandResult crash_reporting_get(CommandCall& call) {
  AppConfig config = call.state().config_snapshot();
  return crash_reporting::consent_json(config.crash_reporting_opt_in, config.crash_reporting_prompted);
}

CommandResult crash_reporting_set(CommandCall& call) {
  auto enabled = VORNELIC_TRY(call.args.boolean("enabled"));
  // Stored first: if this fails, the running process keeps its old flag and no upload is started.
  VORNELIC_TRY_VOID(as_reply(crash_reporting::set_consent(call.state(), enabled)));
  observability::panic_hook::crash_reporting_enabled().exchange(enabled);
  crash_reporting::spawn_upload_if_opted_in(call.state());
  return crash_reporting::consent_json(enabled, true);
}

// Saves the present choice again through set_consent, so closing the prompt turns reporting
// neither on nor off, and the panic hook's flag needs no update.
CommandResult crash_reporting_dismiss_prompt(CommandCall& call) {
  bool current = call.state().config_snapshot().crash_reporting_opt_in;
  VORNELIC_TRY_VOID(as_reply(crash_reporting::set_consent(call.state(), current)));
  return crash_reporting::consent_json(current, true);
}

}  // namespace vornelic::app::commands
