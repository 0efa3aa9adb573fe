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
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  return Json::parse(mt::status(*library).to_json());
}

CommandResult library_maintenance_run(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto ran = mt::run_maintenance(util::now_unix_ms(), *library);
  if (!ran) return fail(text_error(std::move(ran).error()));
  return outcome(*ran);
}

CommandResult library_maintenance_run_if_due(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto ran = mt::run_maintenance_if_due(util::now_unix_ms(), *library);
  if (!ran) return fail(text_error(std::move(ran).error()));
  if (!*ran) return Json(nullptr);
  return outcome(**ran);
}

CommandResult library_reaper_run_if_due(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto purged = mt::reaper_run_if_due(util::now_unix_ms(), *library);
  if (!purged) return fail(text_error(std::move(purged).error()));
  if (!*purged) return Json(nullptr);
  return Json(**purged);
}

}  // namespace vornelic::app::commands
