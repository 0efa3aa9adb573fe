/*
 * Runs library reconciles as passes and follows each successful one with a pull of other devices'
 * changes. The one-off scan and the watch both build their run through run_of(), which ties
 * cancellation, progress and emitted events to the pass. The watch picks a reconcile by pass kind,
 * while the scan takes the whole tree. A failed reconcile returns its error and skips the pull; a
 * failed pull is logged and leaves the pass's result as it was.
 */
#include "core/import/folder_sync.h"

#include "core/derived/ingest.h"
#include "core/import/reconcile_paths.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/runtime/runtime.h"
#include "core/thumb_cache/still_decoder.h"

namespace vornelic::import::folder_sync {
namespace {

// The target the watch logged under while it lived in the command file; log
// filters and readers of the log keep finding it there.
constexpr std::string_view kTarget = "vornelic_app_lib::commands::sync";

// The returned run refers to `pass` from its event callback, so it must not outlive the pass. The
// callers here keep to that by blocking on the reconcile before they return.
reconcile::ReconcileRun run_of(jobs::PassContext& pass, std::int32_t offset) {
  reconcile::ReconcileRun run;
  run.cancel = pass.cancel();
  run.importer_offset_minutes = offset;
  run.events = [&pass, total = std::uint64_t{0}](const reconcile::SyncScanEvent& event) mutable {
    // The total is stored in the lambda's own state, hence `mutable`, because later Progress
    // events are reported against it: Started with 120 candidates shows 0 of 120, then Progress at
    // 30 shows 30 of 120.
    if (event.kind == reconcile::SyncScanEvent::Kind::Started) pass.progress(0, total = event.candidates);
    if (event.kind == reconcile::SyncScanEvent::Kind::Progress) pass.progress(event.processed, total);
    pass.emit(reconcile::to_json(event));  // a closed page drops them
  };
  return run;
}

class Reconciles final : public scan::WatchPasses {
 public:
  explicit Reconciles(std::int32_t offset) : offset_(offset) {}

  Result<void, std::string> run(const std::shared_ptr<library::Library>& library, const scan::WatchPass& what,
                                jobs::PassContext& pass) override {
    const reconcile::ReconcileContext context{library, thumb_cache::decoder_registry()};
    reconcile::ReconcileRun run = run_of(pass, offset_);
    // The runner runs passes on the watch's own thread, never a runtime worker.
    Result<reconcile::ReconcileStats, library::LibraryError> stats = [&] {
      switch (what.kind) {
        case scan::WatchPass::Kind::folders:
          run.scopes = scopes_of(what.folders);
          return runtime::block_on(reconcile::reconcile_scopes(context, std::move(run)));
        case scan::WatchPass::Kind::named:
          return runtime::block_on(reconcile_paths::drain_added_paths(context, std::move(run)));
        // Leaves the switch for the full reconcile below, while the other two kinds return from
        // their case.
        case scan::WatchPass::Kind::whole: break;
      }
      return runtime::block_on(reconcile::reconcile_tree(context, std::move(run)));
    }();
    if (!stats) return fail(stats.error().display());
    pull_ops(*library);
    return {};
  }

 private:
  // In minutes and fixed when the watch starts, so its passes all use the same offset even if the
  // device's time zone changes meanwhile.
  std::int32_t offset_;
};

}  // namespace

void pull_ops(library::Library& library) {
  if (auto pulled = oplog::reader::pull(library); !pulled)
    log::warn(kTarget, "op log: reading the share failed", {{"error", pulled.error().display()}});
  // Whatever the pull did (its own ingest runs only after announcements), every
  // kind comes in; the first kind that fails leaves the rest for the next call.
  if (auto ingested = derived::ingest::ingest_all(library); !ingested)
    log::warn(kTarget, "derived: ingesting artifacts failed", {{"error", ingested.error().display()}});
}

std::optional<std::vector<reconcile::FolderScope>> scopes_of(const scan::RescanFolders& folders) {
  // No list and an empty list stay distinct: the first gives no scopes at all, which stands for
  // the whole library, the second an empty vector.
  if (!folders) return std::nullopt;
  std::vector<reconcile::FolderScope> out;
  for (const scan::RescanFolder& folder : *folders) out.push_back(reconcile::FolderScope{folder.prefix, folder.recursive});
  return out;
}

Result<reconcile::ReconcileStats, std::string> sync_scan(jobs::PassRunner& runner,
                                                         std::shared_ptr<library::Library> library,
                                                         std::int32_t importer_offset_minutes, jobs::EventSink events) {
  jobs::PassRequest request;
  request.kind = jobs::PassKind::library;
  request.cancel = jobs::JobKind::sync;
  request.events = std::move(events);
  auto ran = runner.run(request, [&](jobs::PassContext& pass) -> Result<reconcile::ReconcileStats, std::string> {
    auto stats = runtime::block_on(reconcile::reconcile_tree(
        reconcile::ReconcileContext{library, thumb_cache::decoder_registry()}, run_of(pass, importer_offset_minutes)));
    if (!stats) return fail(stats.error().display());
    pull_ops(*library);
    return *stats;
  });
  // On success `ran` holds bare stats, so an error text returned by the lambda arrives here as
  // well as a refusal by the runner.
  if (!ran) return fail(ran.error().display());
  return std::move(*ran);
}

Result<void, std::string> watch(jobs::PassRunner& runner, scan::LibraryAt library, std::int32_t importer_offset_minutes,
                                jobs::EventSink events, scan::WatchTiming timing) {
  // Handed on by reference from this stack frame, which holds because watch_library blocks for as
  // long as the watch uses it.
  Reconciles passes(importer_offset_minutes);
  return scan::watch_library(runner, passes, scan::WatchRequest{std::move(library), std::move(events), timing});
}

}  // namespace vornelic::import::folder_sync
