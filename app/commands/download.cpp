#include "app/commands/download.h"

namespace vornelic::app::commands {

CommandResult run_download(CommandCall& call, DownloadRequest request) {
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto reply = [&](const Result<void, model_download::DownloadFailure>& result) -> CommandResult {
    Json payload = model_download::error_payload(result);
    if (result || request.failure_reply == FailureReply::resolved) return payload;
    return fail(std::move(payload));
  };
  if (!request.set) {
    return reply(fail(model_download::DownloadFailure{
        "", "could not resolve the models directory: " + request.set.error(), model_download::FailureCode::disk}));
  }
  const compute::CancelFlag& cancel = call.state().cancel_flag(request.cancel);
  cancel->store(false);  // a cancel asked for before this download is not one of it
  // Sent on this thread, so every event reaches the page before the reply; a
  // page that is gone stops nothing.
  auto relay = [&channel](const model_download::DownloadEvent& event) {
    (void)channel.send(model_download::to_json(event));
  };
  auto downloaded = model_download::download_files(*request.set, relay, cancel, request.limits);
  if (downloaded && request.after) downloaded = request.after();
  return reply(downloaded);
}

}  // namespace vornelic::app::commands
