// The splash's boot commands.
#include "app/boot.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {
// Runs the real reader and drops its value, so a report that passes here can be read again;
// boot_report relies on that.
Result<void, std::string> check_step_report(const Json& v) {
  auto read = read_step_report(v);
  if (!read) return fail(read.error());
  return {};
}

CommandResult boot_watch(CommandCall& call) {
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  call.services.boot.subscribe(std::move(channel));
  return Json(nullptr);
}

CommandResult boot_report(CommandCall& call) {
  auto step = VORNELIC_TRY(call.args.enumeration("step", kBootStepNames));
  auto record = VORNELIC_TRY(call.args.record("report", check_step_report));
  // The cast needs kBootStepNames to be in BootStep order. The second read is dereferenced without
  // a test because the record reader has already run it on the same value.
  return as_reply(call.services.boot.apply_report(static_cast<BootStep>(step), *read_step_report(record)));
}

CommandResult boot_handover(CommandCall& call) {
  boot::hand_over(call.services.boot, call.services.shell);
  return Json(nullptr);
}

CommandResult boot_retry(CommandCall& call) {
  return as_reply(boot::reload_main_window(call.services.boot, call.services.shell));
}

CommandResult boot_quit(CommandCall& call) {
  call.services.shell.exit(0);
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
