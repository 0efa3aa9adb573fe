// library_sync_scan: the catalog brought in line with the library folder, then
// what other devices wrote taken in; progress goes to the page as it happens.
#include "app/commands/sync_scan.h"

#include <algorithm>
#include <future>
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
#include "core/import/reconcile_paths.h"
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
  if (state.library_generation() != generation) return std::optional<import::reconcile::ReconcileStats>{};
  // Waits its turn behind a running scan, adoption or timed pass.
  std::optional<commands::LibraryJob> job;
  for (;;) {
    job.emplace(state.folder_scan_running);
    if (job->held()) break;
    job.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

namespace {

using import::reconcile::FolderScope;
using import::reconcile::ReconcileStats;
using Clock = std::chrono::steady_clock;

// Every batch already waiting joins the one that arrived: a burst costs one pass.
scan::WatchOutcome merged_outcome(scan::FolderWatcher& watcher, const std::filesystem::path& root,
                                  const scan::WatchBatch& first) {
  scan::WatchOutcome out = scan::relevant_watch_paths(root, first);
  while (auto more = watcher.next(std::chrono::milliseconds(0))) {
    const scan::WatchOutcome next = scan::relevant_watch_paths(root, *more);
    if (out.kind == scan::WatchOutcome::Kind::RescanAll || next.kind == scan::WatchOutcome::Kind::NothingRelevant)
      continue;
    if (next.kind == scan::WatchOutcome::Kind::RescanAll) {
      out = next;
      continue;
    }
    out.kind = scan::WatchOutcome::Kind::Paths;
    out.paths.insert(out.paths.end(), next.paths.begin(), next.paths.end());
  }
  return out;
}

struct WatchSetup {
  LibraryState& state;
  std::uint64_t generation = 0;
  std::int32_t offset = 0;
  Channel channel;
  std::filesystem::path root;
};

// Local disk: the watcher's batches drive reconciles of exactly the folders that changed.
CommandResult watch_local(const WatchSetup& w) {
  auto started = scan::FolderWatcher::start(w.root);
  if (!started) return fail(text_error(started.error()));
  std::unique_ptr<scan::FolderWatcher> watcher = std::move(*started);
  for (;;) {
    if (w.state.library_generation() != w.generation) return Json(nullptr);
    auto batch = watcher->next(std::chrono::seconds(1));
    if (w.state.library_generation() != w.generation) return Json(nullptr);
    if (!batch) continue;
    const scan::WatchOutcome outcome = merged_outcome(*watcher, w.root, *batch);
    if (outcome.kind == scan::WatchOutcome::Kind::NothingRelevant) continue;
    auto folders = sync::folders_of(w.root, outcome);
    if (folders && folders->empty()) continue;
    auto done = sync::reconcile_folders(w.state, std::move(folders), w.generation, w.offset, w.channel);
    if (!done) return fail(text_error(done.error()));
    if (!*done) return Json(nullptr);  // another library is open now
  }
}

// Since `then`, counting a clock that went backwards as time gone by.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : then - now; }

// Network volume: inotify sees no other machine's changes, so a one-second tick
// runs timed passes (the whole library every ten minutes, the paths other
// devices named every five seconds while any wait), notices outages of the
// share and starts the watcher again after them.
CommandResult watch_network(const WatchSetup& w, std::shared_ptr<const library::Clock> clock) {
  constexpr std::uint64_t kFullPeriodMs = 600'000, kNamedPeriodMs = 5'000;
  using Started = Result<std::unique_ptr<scan::FolderWatcher>, std::string>;
  std::unique_ptr<scan::FolderWatcher> watcher;
  std::future<Started> starting;
  auto start_watcher = [&] {
    watcher.reset();
    // On a thread of its own, never waited for: a dead mount may hang it.
    auto promise = std::make_shared<std::promise<Started>>();
    starting = promise->get_future();
    std::thread([promise, root = w.root] { promise->set_value(scan::FolderWatcher::start(root)); }).detach();
  };
  {
    auto library = w.state.library();
    if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
    const auto link = library::share_link::is_online(*library);
    if (link == library::share_link::Link::Online || link == library::share_link::Link::Draining) start_watcher();
  }
  std::uint64_t last_full = clock->now_ms(), last_timed = last_full;
  bool full_due = false, link_was_down = false;
  auto next_tick = Clock::now();  // the first tick is at once

  for (;;) {
    if (w.state.library_generation() != w.generation) return Json(nullptr);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    std::optional<scan::WatchBatch> batch;
    if (watcher) batch = watcher->next(std::max(wait, std::chrono::milliseconds(0)));
    else if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (w.state.library_generation() != w.generation) return Json(nullptr);

    // What changed does not matter here: the whole library is looked at.
    if (batch && merged_outcome(*watcher, w.root, *batch).kind != scan::WatchOutcome::Kind::NothingRelevant) {
      auto done = sync::reconcile_folders(w.state, std::nullopt, w.generation, w.offset, w.channel);
      if (!done) log::warn(kSyncTarget, "reconcile after a local change failed", {{"error", done.error()}});
      else if (!*done) return Json(nullptr);
    }
    // A folder that keeps changing must not hold the tick off.
    if (Clock::now() < next_tick) continue;
    next_tick = std::max(next_tick + std::chrono::seconds(1), Clock::now());

    if (starting.valid() && starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Started started = starting.get();
      if (started) watcher = std::move(*started);
      else log::warn(kSyncTarget, "the root watcher could not start", {{"error", started.error()}});
    }
    auto library = w.state.library();
    if (!library) return Json(nullptr);
    auto down = [&] {
      const auto link = library::share_link::is_online(*library);
      return link == library::share_link::Link::Unanswered || link == library::share_link::Link::Offline;
    };
    if (down()) {
      link_was_down = true;
    } else if (link_was_down) {
      link_was_down = false;
      full_due = true;
      start_watcher();
    }
    const std::uint64_t now = clock->now_ms();
    bool named = false;
    auto waiting = [&]() -> Result<bool, library::LibraryError> {
      auto conn = VORNELIC_TRY(library->pool->acquire());
      auto st = VORNELIC_TRY(conn->prepare("SELECT path FROM sync_added_paths ORDER BY queued_ms, path"));
      if (VORNELIC_TRY(st.step())) return true;
      return !VORNELIC_TRY(oplog::store::removed_paths(*conn)).empty();
    }();
    if (waiting) named = *waiting;
    else log::warn(kSyncTarget, "reading the queue of named paths failed", {{"error", waiting.error().display()}});

    enum class Pass { None, Full, Named } pass = Pass::None;
    if (down()) pass = Pass::None;
    else if (full_due) pass = Pass::Full;
    else if (named && elapsed(now, last_full) < kFullPeriodMs)
      pass = elapsed(now, last_timed) >= kNamedPeriodMs ? Pass::Named : Pass::None;
    else if (elapsed(now, last_full) >= kFullPeriodMs) pass = Pass::Full;
    if (pass == Pass::None) continue;

    // A running scan or adoption: this tick is skipped, the next one tries again.
    LibraryJob job(w.state.folder_scan_running);
    if (!job.held()) continue;
    const compute::CancelFlag& cancel = w.state.cancel_flag(JobKind::sync);
    cancel->store(false);
    import::reconcile::ReconcileRun run;
    run.events = sync::event_sink(w.channel);
    run.cancel = cancel;
    run.importer_offset_minutes = w.offset;
    const import::reconcile::ReconcileContext context{library, thumb_cache::decoder_registry()};
    auto result = pass == Pass::Full
                      ? runtime::block_on(import::reconcile::reconcile_tree(context, std::move(run)))
                      : runtime::block_on(import::reconcile_paths::drain_added_paths(context, std::move(run)));
    if (!result) log::warn(kSyncTarget, "a timed reconcile of the share failed", {{"error", result.error().display()}});
    else sync::pull_ops(*library);
    if (pass == Pass::Full) {
      last_full = now;
      full_due = false;
    }
    last_timed = now;
  }
}

}  // namespace

CommandResult library_watch(CommandCall& call) {
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  LibraryState& state = call.state();
  auto library = state.library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  const WatchSetup setup{state, state.library_generation(), offset, std::move(channel), library->root};
  const bool network = library->on_network_volume;
  std::shared_ptr<const library::Clock> clock = library->clock;
  library.reset();  // held only while a pass runs
  return network ? watch_network(setup, std::move(clock)) : watch_local(setup);
}

}  // namespace vornelic::app::commands
