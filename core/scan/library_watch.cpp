#include "core/scan/library_watch.h"

#include "core/jobs/workers.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <asio/post.hpp>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/oplog/share_poll.h"
#include "core/oplog/store.h"
#include "core/runtime/runtime.h"
#include "core/scan/folder_watch.h"
#include "core/util/confined.h"
#include "core/util/unix_time.h"

namespace vornelic::scan {
namespace {

// The target the watch logged under while it lived in the command file; log
// filters and readers of the log keep finding it there.
constexpr std::string_view kTarget = "vornelic_app_lib::commands::sync";
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
using library::share_link::Link;

struct Watch {
  jobs::PassRunner& runner;
  WatchPasses& passes;
  WatchRequest request;
  std::uint64_t epoch = 0;
  std::filesystem::path root{};
  Uuid own_device{};                // whose folder under the sync folder is ours
  const WatchWake* wake = nullptr;  // woken when another library opens

  bool ended() const { return runner.epoch() != epoch; }
  std::shared_ptr<library::Library> library() const { return request.library(epoch); }
};

// Counted however the turn ends.
struct CountTurn {
  jobs::PassRunner& runner;
  ~CountTurn() { runner.count_turn(); }
};

// What became of one pass.
struct Ran {
  enum class Kind { done, busy, library_changed, failed };
  Kind kind = Kind::done;
  std::string error{};
};

// One pass as a library job: it waits for a running one (a pass for a change)
// or is skipped while one runs (a timed pass).
Ran run_pass(Watch& w, const WatchPass& what, bool wait) {
  jobs::PassRequest request;
  request.kind = jobs::PassKind::library;
  request.cancel = jobs::JobKind::sync;
  request.events = w.request.events;
  request.wait_for_flag = wait;
  request.epoch = w.epoch;
  auto ran = w.runner.run(request, [&](jobs::PassContext& pass) -> Ran {
    auto library = w.library();
    if (!library) return Ran{Ran::Kind::library_changed};
    auto done = w.passes.run(library, what, pass);
    if (!done) return Ran{Ran::Kind::failed, std::move(done.error())};
    return Ran{};
  });
  if (ran) return *ran;
  if (ran.error().kind == jobs::Refusal::Kind::library_changed) return Ran{Ran::Kind::library_changed};
  return Ran{Ran::Kind::busy};
}

bool beneath(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// Whether the batch names a segment or snapshot another device wrote or grew
// (or a folder of a device new to the library) under the sync folder.
bool others_wrote_ops(const Watch& w, const WatchBatch& batch) {
  const std::filesystem::path sync = library::hidden_dir(w.root) / "sync";
  const std::filesystem::path own = library::device_sync_dir(w.root, w.own_device);
  for (const WatchEvent& event : batch.events) {
    if (event.kind != WatchEventKind::Create && event.kind != WatchEventKind::Modify) continue;
    for (const auto& path : event.paths)
      if (beneath(path, sync) && path != sync && !beneath(path, own)) return true;
  }
  return false;
}

// The next batch within `limit`, with every batch already waiting folded in:
// a burst costs one pass. None when nothing came. `ops` tells whether any of
// them names another device's op files.
std::optional<WatchOutcome> next_outcome(const Watch& w, FolderWatcher& watcher, std::chrono::milliseconds limit,
                                         bool* ops = nullptr) {
  auto first = watcher.next(std::max(limit, std::chrono::milliseconds(0)), w.wake);
  if (!first) return std::nullopt;
  const std::filesystem::path& root = w.root;
  WatchOutcome out = relevant_watch_paths(root, *first);
  if (ops) *ops = others_wrote_ops(w, *first);
  while (auto more = watcher.next(std::chrono::milliseconds(0))) {
    merge_outcome(out, relevant_watch_paths(root, *more));
    if (ops) *ops = *ops || others_wrote_ops(w, *more);
  }
  return out;
}

// Another device's ops arrived on the local disk: the network poll's pull, at
// once instead of at the next hourly pass. A page is told when it took any in.
void pull_others(Watch& w) {
  auto library = w.library();
  if (!library) return;
  const std::uint64_t before = library->sync.remote_changes.load();
  oplog::share_poll::poll_once(*library);
  if (library->sync.remote_changes.load() != before && w.request.events)
    w.request.events(nlohmann::ordered_json{{"type", "pulled"}});
}

// Watches the sync folder, made first when the library has its hidden folder
// but no device wrote ops yet (the first segment of any device lands in it).
void watch_sync_folder(const Watch& w, FolderWatcher& watcher) {
  const std::filesystem::path sync = library::hidden_dir(w.root) / "sync";
  std::error_code ec;
  if (fs::is_directory(library::hidden_dir(w.root), ec) && !fs::exists(sync, ec))
    (void)util::make_dirs_beneath(w.root, std::string(library::kHiddenFolder) + "/sync");
  if (!watcher.watch_folder(sync))
    log::warn(kTarget, "the other devices' op files cannot be watched; they are read hourly",
              {{"path", library::display_path(sync)}});
}

// How far a folder's times may lag the wall clock (a FAT disk keeps two seconds).
constexpr std::int64_t kFolderTimeSlackMs = 2'000;

// When this watch's look back begins: the later of the last whole-library walk
// and the end of the watch before; none when neither happened (nothing to catch up).
std::optional<std::int64_t> unwatched_since(const Watch& w) {
  auto library = w.library();
  if (!library) return std::nullopt;
  const std::int64_t since =
      std::max(library->sync.tree_walk_started_ms.load(), library->sync.watch_ended_ms.load());
  if (since <= 0) return std::nullopt;
  return since - kFolderTimeSlackMs;
}

// The folders that changed while nothing watched them, each for its own files
// (a folder moved in, for all beneath it): a file dropped in between the last
// walk and this watch has no event.
std::optional<WatchPass> catch_up_pass(const Watch& w, const FolderWatcher& watcher) {
  if (watcher.changed_folders().empty()) return std::nullopt;
  ChangedFolders changed;
  for (const auto& [folder, whole] : watcher.changed_folders()) {
    auto relative = library::library_relative_path(w.root, folder);
    if (!relative) return WatchPass{};
    changed.emplace(*relative, whole);
  }
  auto folders = folders_to_rescan(changed);
  if (!folders) return WatchPass{};
  std::vector<RescanFolder> out;
  for (auto& [folder, whole] : *folders) out.push_back(RescanFolder{std::move(folder), whole});
  return WatchPass{WatchPass::Kind::folders, std::move(out)};
}

// Marks when the watch stopped seeing changes, however it ends.
struct EndOfWatch {
  std::weak_ptr<library::Library> library;
  ~EndOfWatch() {
    if (auto held = library.lock()) held->sync.watch_ended_ms.store(util::now_unix_ms());
  }
};

Result<void, std::string> watch_local(Watch& w) {
  auto started = FolderWatcher::start(w.root, unwatched_since(w));
  if (!started) return fail(std::move(started.error()));
  std::unique_ptr<FolderWatcher> watcher = std::move(*started);
  const EndOfWatch end_of_watch{w.library()};
  // The other devices' op folders too: their writes are pulled as they come.
  watch_sync_folder(w, *watcher);
  if (auto missed = catch_up_pass(w, *watcher)) {
    const Ran ran = run_pass(w, *missed, true);
    if (ran.kind == Ran::Kind::failed) return fail(ran.error);
    if (ran.kind == Ran::Kind::library_changed) return {};
  }
  w.runner.count_turn();  // the watches are in place
  for (;;) {
    if (w.ended()) return {};
    CountTurn count{w.runner};
    bool ops = false;
    const auto outcome = next_outcome(w, *watcher, w.request.timing.tick, &ops);
    if (w.ended()) return {};
    // A pass pulls after its reconcile; without one the ops are pulled alone.
    const bool pass_due = outcome && outcome->kind != WatchOutcome::Kind::NothingRelevant;
    if (ops && !pass_due) pull_others(w);
    if (!pass_due) continue;
    auto folders = folders_of(w.root, *outcome);
    if (folders && folders->empty()) {
      if (ops) pull_others(w);
      continue;
    }
    const WatchPass what = folders ? WatchPass{WatchPass::Kind::folders, std::move(*folders)} : WatchPass{};
    const Ran ran = run_pass(w, what, true);
    if (ran.kind == Ran::Kind::failed) return fail(ran.error);
    if (ran.kind == Ran::Kind::library_changed) return {};
  }
}

// A watcher started on the watch's worker and never waited for: a dead mount
// may hang the start. The tick takes it once it is there. A watch has at most
// one start under way, so a mount that hangs every start holds one thread of
// the watch's worker, not one per outage, and none of the blocking pool.
class WatcherStart {
 public:
  using Started = Result<std::unique_ptr<FolderWatcher>, std::string>;

  static std::shared_ptr<WatcherStart> begin(const std::filesystem::path& root) {
    auto start = std::make_shared<WatcherStart>();
    jobs::worker(jobs::Work::watch).post([start, root] {
      Started started = FolderWatcher::start(root);
      std::lock_guard lock(start->mutex_);
      start->result_.emplace(std::move(started));
    });
    return start;
  }
  std::optional<Started> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Started> result_;
};

bool is_down(Link link) { return link == Link::Unanswered || link == Link::Offline; }
bool share_down(library::Library& library) { return is_down(library::share_link::is_online(library)); }

bool named_paths_wait(library::Library& library) {
  auto waiting = [&]() -> Result<bool, library::LibraryError> {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    return oplog::store::named_paths_waiting(*conn);
  }();
  if (waiting) return *waiting;
  log::warn(kTarget, "reading the queue of named paths failed", {{"error", waiting.error().display()}});
  return false;
}

// Since `then`, counting a clock that went backwards as time gone by.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : then - now; }

// The timed passes of a network volume, decided once per tick.
class NetworkTicks {
 public:
  NetworkTicks(const WatchTiming& timing, std::uint64_t now, std::uint64_t outages)
      : timing_(timing), last_full_(now), last_timed_(now), outages_seen_(outages) {}

  // Which pass this tick runs, given the share and the queue of named paths;
  // `back` says the share answers again after being down. An outage that began
  // and ended between two ticks (a starved watch, a short one) counts too: the
  // link's count of outages has moved.
  std::optional<WatchPass::Kind> decide(const library::share_link::ShareLinkState& link, bool named,
                                        std::uint64_t now, bool& back) {
    back = false;
    if (link.outages != outages_seen_) {
      outages_seen_ = link.outages;
      was_down_ = true;
    }
    if (is_down(link.link)) {
      was_down_ = true;
      return std::nullopt;
    }
    if (was_down_) {
      was_down_ = false;
      full_due_ = true;
      back = true;
    }
    if (full_due_) return WatchPass::Kind::whole;
    const bool full_period = elapsed(now, last_full_) >= timing_.full_period_ms;
    if (named && !full_period)
      return elapsed(now, last_timed_) >= timing_.named_period_ms ? std::optional(WatchPass::Kind::named)
                                                                  : std::nullopt;
    return full_period ? std::optional(WatchPass::Kind::whole) : std::nullopt;
  }
  // A pass decided at `now` ran (it was not skipped for another job).
  void ran(WatchPass::Kind kind, std::uint64_t now) {
    if (kind == WatchPass::Kind::whole) {
      last_full_ = now;
      full_due_ = false;
    }
    last_timed_ = now;
  }

 private:
  WatchTiming timing_;
  std::uint64_t last_full_;
  std::uint64_t last_timed_;
  std::uint64_t outages_seen_;
  bool full_due_ = false;
  bool was_down_ = false;
};

Result<void, std::string> watch_network(Watch& w) {
  std::shared_ptr<const library::Clock> clock;
  std::shared_ptr<WatcherStart> starting;
  library::share_link::ShareLinkState link_at_start;
  {
    auto library = w.library();
    if (!library) return {};
    clock = library->clock;
    link_at_start = library::share_link::state_of(*library);
    if (!is_down(link_at_start.link)) starting = WatcherStart::begin(w.root);
  }
  std::unique_ptr<FolderWatcher> watcher;
  bool restart_owed = false;  // a start under way began before the last outage
  NetworkTicks ticks(w.request.timing, clock->now_ms(), link_at_start.outages);
  auto next_tick = Steady::now();  // the first tick is at once
  w.runner.count_turn();           // the start time is taken

  for (;;) {
    if (w.ended()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Steady::now());
    std::optional<WatchOutcome> outcome;
    if (watcher) outcome = next_outcome(w, *watcher, left);
    else if (!w.runner.wait_until(next_tick, w.epoch)) return {};
    if (w.ended()) return {};
    // What changed does not matter here: the whole library is looked at.
    if (outcome && outcome->kind != WatchOutcome::Kind::NothingRelevant) {
      const Ran ran = run_pass(w, WatchPass{}, true);
      if (ran.kind == Ran::Kind::library_changed) return {};
      if (ran.kind == Ran::Kind::failed)
        log::warn(kTarget, "reconcile after a local change failed", {{"error", ran.error}});
    }
    // A folder that keeps changing must not hold the tick off.
    if (Steady::now() < next_tick) continue;
    next_tick = std::max(next_tick + w.request.timing.tick, Steady::now());
    CountTurn count{w.runner};

    if (starting) {
      if (auto started = starting->take()) {
        starting.reset();
        if (restart_owed) {
          restart_owed = false;
          starting = WatcherStart::begin(w.root);
        } else if (*started) {
          watcher = std::move(**started);
        } else {
          log::warn(kTarget, "the root watcher could not start", {{"error", started->error()}});
        }
      }
    }
    auto library = w.library();
    if (!library) return {};
    const std::uint64_t now = clock->now_ms();
    const bool named = named_paths_wait(*library);
    bool back = false;
    const auto pass = ticks.decide(library::share_link::state_of(*library), named, now, back);
    if (back) {
      // Back after an outage: the watcher of before may watch a dead mount.
      watcher.reset();
      if (starting) restart_owed = true;
      else starting = WatcherStart::begin(w.root);
    }
    // The share may have gone down since: nothing runs against it then.
    if (!pass || share_down(*library)) continue;
    library.reset();  // the pass takes the library afresh under the flag
    const Ran ran = run_pass(w, WatchPass{*pass, {}}, false);
    if (ran.kind == Ran::Kind::library_changed) return {};
    if (ran.kind == Ran::Kind::busy) continue;  // the next tick tries again
    if (ran.kind == Ran::Kind::failed)
      log::warn(kTarget, "a timed reconcile of the share failed", {{"error", ran.error}});
    ticks.ran(*pass, now);
  }
}

}  // namespace

Result<void, std::string> watch_library(jobs::PassRunner& runner, WatchPasses& passes, WatchRequest request) {
  Watch w{runner, passes, std::move(request)};
  const WatchWake wake;
  w.wake = &wake;
  const jobs::EpochListener listener = runner.on_next_epoch([&wake] { wake.wake(); });
  w.epoch = runner.epoch();
  bool network = false;
  {
    auto library = w.library();
    if (!library) return {};
    w.root = library->root;
    w.own_device = library->op_device;
    network = library->sync.on_network_volume;
  }
  return network ? watch_network(w) : watch_local(w);
}

}  // namespace vornelic::scan
