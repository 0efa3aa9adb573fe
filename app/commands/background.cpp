// The interface's busy report and the yield status.
#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {

// {paused, resumes_in_ms}
Json background_status(const jobs::PauseState& pause) {
  // Both members are present in every reply. The test below is on the optional, not the number, so
  // 0 ms is sent as 0 and only a missing time as null.
  Json out = Json::object();
  out["paused"] = pause.paused();
  if (auto ms = pause.resumes_in_ms())
    out["resumes_in_ms"] = *ms;
  else
    out["resumes_in_ms"] = nullptr;
  return out;
}

}  // namespace

CommandResult background_activity_report(CommandCall& call) {
  auto busy = VORNELIC_TRY(call.args.boolean("busy"));
  call.state().activity().set_busy(busy);
  // Read after set_busy, so the reply reflects the report just made.
  return background_status(call.state().activity().pause_remaining());
}

CommandResult background_yield_status(CommandCall& call) {
  return background_status(call.state().activity().pause_remaining());
}

}  // namespace vornelic::app::commands
