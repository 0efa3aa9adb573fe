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
  if (auto saved = crash_reporting::set_consent(call.state(), enabled); !saved) return fail(text_error(saved.error()));
  observability::panic_hook::crash_reporting_enabled().exchange(enabled);
  crash_reporting::spawn_upload_if_opted_in(call.state());
  return crash_reporting::consent_json(enabled, true);
}

CommandResult crash_reporting_dismiss_prompt(CommandCall& call) {
  bool current = call.state().config_snapshot().crash_reporting_opt_in;
  if (auto saved = crash_reporting::set_consent(call.state(), current); !saved) return fail(text_error(saved.error()));
  return crash_reporting::consent_json(current, true);
}

}  // namespace vornelic::app::commands
