// library_sync_scan: the catalog brought in line with the library folder, then
// what other devices wrote taken in; progress goes to the page as it happens.
#include "app/commands/sync_scan.h"

#include <thread>

#include "app/commands/network_sync.h"
#include "core/import/context.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/oplog/store.h"
#include "core/scan/folder_watch.h"
#include "core/scan/walk.h"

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

std::optional<std::vector<import::reconcile::FolderScope>> folders_of(const std::filesystem::path& root,
                                                                      const scan::WatchOutcome& outcome) {
  if (outcome.kind == scan::WatchOutcome::Kind::RescanAll) return std::nullopt;
  network_sync::ChangedFolders changed;
  for (const std::filesystem::path& path : outcome.paths) {
    auto relative = vornelic::library::library_relative_path(root, path);
    if (!relative || relative->empty()) return std::nullopt;  // outside, or the root itself
    bool skipped = false;
    for (const auto& part : std::filesystem::path(*relative))
      skipped = skipped || scan::is_ignored_name(part.native());
    if (skipped) continue;
    const std::string parent = network_sync::parent_folder(*relative);
    auto add = [&](const std::string& folder, bool whole) {
      auto [at, fresh] = changed.emplace(folder, whole);
      if (!fresh) at->second = at->second || whole;
    };
    switch (network_sync::entry_kind(path)) {
      case network_sync::EntryKind::Unknown:  // gone: it may have been a folder
        add(parent, false);
        add(*relative, true);
        break;
      case network_sync::EntryKind::Directory: add(*relative, true); break;
      case network_sync::EntryKind::Other: add(parent, false); break;
    }
  }
  auto folders = network_sync::folders_to_rescan(changed);
  if (!folders) return std::nullopt;
  std::vector<import::reconcile::FolderScope> out;
  for (auto& [folder, whole] : *folders) out.push_back(import::reconcile::FolderScope{std::move(folder), whole});
  return out;
}

Result<std::optional<import::reconcile::ReconcileStats>, std::string> reconcile_folders(
    LibraryState& state, std::optional<std::vector<import::reconcile::FolderScope>> folders,
    std::uint64_t generation, std::int32_t offset, const Channel& channel) {
  // Waits its turn behind a running scan, adoption or timed pass.
  std::optional<commands::LibraryJob> job;
  for (;;) {
    job.emplace(state.folder_scan_running);
    if (job->held()) break;
    job.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The wait has no limit: the library may have changed meanwhile, and a pass
  // meant for the old one must not run on the new one.
  auto library = state.library();
  if (!library || state.library_generation() != generation) return std::optional<import::reconcile::ReconcileStats>{};
  const compute::CancelFlag& cancel = state.cancel_flag(JobKind::sync);
  cancel->store(false);
  import::reconcile::ReconcileRun run;
  run.events = event_sink(channel);
  run.cancel = cancel;
  run.scopes = std::move(folders);
  run.importer_offset_minutes = offset;
  auto stats = runtime::block_on(import::reconcile::reconcile_scopes(
      import::reconcile::ReconcileContext{library, thumb_cache::decoder_registry()}, std::move(run)));
  if (!stats) return fail(stats.error().display());
  pull_ops(*library);
  return std::optional<import::reconcile::ReconcileStats>{*stats};
}

}  // namespace vornelic::app::sync

namespace vornelic::app::commands {

constexpr std::string_view kSyncTarget = "vornelic_app_lib::commands::sync";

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

CommandResult library_watch(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryState& state = call.state();
  auto library = state.library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  const std::uint64_t generation = state.library_generation();
  const bool network = library->on_network_volume;
  const std::filesystem::path root = library->root;
  const std::shared_ptr<const library::Clock> clock = library->clock;
  library.reset();  // held only while a pass runs

  auto started = scan::FolderWatcher::start(root);
  std::unique_ptr<scan::FolderWatcher> watcher;
  if (started) {
    watcher = std::move(*started);
  } else if (!network) {
    return fail(text_error(started.error()));
  } else {
    log::warn(kSyncTarget, "the root watcher could not start", {{"error", started.error()}});
  }

  // Network volumes: inotify sees no other machine's changes, so timed passes.
  constexpr std::uint64_t kFullPeriodMs = 600'000, kNamedPeriodMs = 5'000;
  auto since = [&](std::uint64_t then) {
    const std::uint64_t now = clock->now_ms();
    return now > then ? now - then : then - now;
  };
  std::uint64_t last_full = clock->now_ms(), last_timed = last_full;
  bool link_was_down = false, full_due = false;

  for (;;) {
    if (state.library_generation() != generation) return Json(nullptr);
    std::optional<scan::WatchBatch> batch;
    if (watcher) batch = watcher->next(std::chrono::seconds(1));
    else std::this_thread::sleep_for(std::chrono::seconds(1));
    if (state.library_generation() != generation) return Json(nullptr);

    bool run_pass = false;
    std::optional<std::vector<import::reconcile::FolderScope>> folders;
    if (batch) {
      const auto outcome = scan::relevant_watch_paths(root, *batch);
      if (outcome.kind != scan::WatchOutcome::Kind::NothingRelevant) {
        if (network) {
          run_pass = true;
        } else {
          folders = sync::folders_of(root, outcome);
          run_pass = !folders || !folders->empty();
        }
      }
    }
    if (network && !run_pass) {
      auto current = state.library();
      if (!current) return Json(nullptr);
      const auto link = library::share_link::is_online(*current);
      const bool down =
          link == library::share_link::Link::Unanswered || link == library::share_link::Link::Offline;
      if (down) {
        link_was_down = true;
      } else {
        if (link_was_down) {
          link_was_down = false;
          full_due = true;
          if (!watcher) {
            if (auto again = scan::FolderWatcher::start(root)) watcher = std::move(*again);
            else log::warn(kSyncTarget, "the root watcher could not start", {{"error", again.error()}});
          }
        }
        bool named = false;
        if (auto conn = current->pool->acquire()) {
          if (auto st = (*conn)->prepare("SELECT 1 FROM sync_added_paths ORDER BY queued_ms, path LIMIT 1")) {
            auto row = st->step();
            named = row && *row;
          }
          if (!named)
            if (auto removed = oplog::store::removed_paths(**conn)) named = !removed->empty();
        }
        if (full_due || since(last_full) >= kFullPeriodMs) run_pass = true;
        else if (named && since(last_timed) >= kNamedPeriodMs) run_pass = true;
      }
    }
    if (!run_pass) continue;
    auto done = sync::reconcile_folders(state, std::move(folders), generation, offset, channel);
    if (!done) {
      if (!network) return fail(text_error(done.error()));
      log::warn(kSyncTarget, "a timed reconcile of the share failed", {{"error", done.error()}});
    } else if (!*done) {
      return Json(nullptr);  // another library is open now
    }
    if (network) {
      last_full = last_timed = clock->now_ms();
      full_due = false;
    }
  }
}

}  // namespace vornelic::app::commands
