// library_sync_scan: the catalog brought in line with the library folder, then
// what other devices wrote taken in; progress goes to the page as it happens.
#include "app/commands/sync_scan.h"

#include "app/commands/commands.h"
#include "app/commands/library_job.h"
#include "core/import/reconcile.h"
#include "core/oplog/reader.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/thumb_cache/still_decoder.h"

namespace vornelic::app::sync {

namespace {
constexpr std::string_view kTarget = "vornelic_app_lib::commands::sync";
}

void pull_ops(library::Library& library) {
  if (auto pulled = oplog::reader::pull(library); !pulled)
    log::warn(kTarget, "op log: reading the share failed", {{"error", pulled.error().display()}});
  // Other devices' analysis artifacts are not shared by this version: nothing to ingest.
  log::debug(kTarget, "derived: no artifact ingest in this version");
}

import::reconcile::EventSink event_sink(Channel channel) {
  return [channel = std::move(channel)](const import::reconcile::SyncScanEvent& event) {
    (void)channel.send(import::reconcile::to_json(event));  // a closed page drops them
  };
}

}  // namespace vornelic::app::sync

namespace vornelic::app::commands {

CommandResult library_sync_scan(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryJob job(call.state().folder_scan_running);
  if (!job.held()) return fail(text_error(std::string(kJobRunning)));
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  const compute::CancelFlag& cancel = call.state().cancel_flag(JobKind::sync);
  cancel->store(false);

  import::reconcile::ReconcileRun run;
  run.events = sync::event_sink(std::move(channel));
  run.cancel = cancel;
  run.importer_offset_minutes = offset;
  auto stats = runtime::block_on(
      import::reconcile::reconcile_tree(import::reconcile::ReconcileContext{library, thumb_cache::decoder_registry()},
                                        std::move(run)));
  if (!stats) return fail(text_error(stats.error().display()));
  sync::pull_ops(*library);
  return Json(import::reconcile::to_json(*stats));
}

}  // namespace vornelic::app::commands
