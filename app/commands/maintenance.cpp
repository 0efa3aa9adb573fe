// Housekeeping of the open library: maintenance runs and the trash reaper. The
// bodies are the library's; these handlers take the open library and encode
// the replies.
#include "core/library/maintenance.h"

#include "app/commands/commands.h"
#include "core/util/unix_time.h"

namespace vornelic::app::commands {
namespace {

namespace mt = library::maintenance;

Json outcome(bool integrity_ok) {
  Json reply = Json::object();
  reply["integrity_ok"] = integrity_ok;
  return reply;
}

}  // namespace

CommandResult library_maintenance_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  return Json::parse(mt::status(*library).to_json());
}

CommandResult library_maintenance_run(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto ran = VORNELIC_TRY(as_reply(mt::run_maintenance(util::now_unix_ms(), *library)));
  return outcome(ran);
}

CommandResult library_maintenance_run_if_due(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto ran = VORNELIC_TRY(as_reply(mt::run_maintenance_if_due(util::now_unix_ms(), *library)));
  if (!ran) return Json(nullptr);
  return outcome(*ran);
}

CommandResult library_reaper_run_if_due(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto purged = VORNELIC_TRY(as_reply(mt::reaper_run_if_due(util::now_unix_ms(), *library)));
  if (!purged) return Json(nullptr);
  return Json(*purged);
}

}  // namespace vornelic::app::commands
