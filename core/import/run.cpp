/*
 * Takes source paths through to final import counts: the library folder is probed, leftovers of an
 * interrupted import are settled, destinations are planned, and then many files are worked on at
 * once. The plan is a list of folders. It is flattened into single files that carry their folder's
 * index, and that same index finds the folder's album label once the outcomes are in. File tasks
 * run as separate coroutines under two permit pools and hand back an event paired with the index.
 * Adoption follows the same path with other placements: files stay where they lie or move to their
 * planned place. A failed file becomes a failed event and the rest go on, while a failed probe,
 * settling or plan ends the import with an error.
 */
#include "core/import/run.h"

#include <exception>
#include <unordered_set>

#include <asio/co_spawn.hpp>

#include "core/compute/job_limiter.h"
#include "core/compute/oneshot.h"
#include "core/hash/content_hash.h"
#include "core/import/auto_album.h"
#include "core/import/import_file.h"
#include "core/import/placements.h"
#include "core/import/reconcile.h"
#include "core/import/sweep.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/scan/walk.h"

namespace vornelic::import {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;

constexpr std::string_view kAdoptTarget = "vornelic_core::import::adopt";

// The pointer must hold an exception, since rethrowing a null one is undefined; callers check it
// first. Rethrowing is the way to get back to the concrete type and its message.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

LibraryError task_died(const fs::path& root, const std::string& text) {
  return LibraryError::io(root, IoError::with_text(std::errc::io_error, text));
}

using Pair = std::pair<std::uint64_t, ImportEvent>;

}  // namespace

// Folder order and file order are kept, and the stored group number is the folder's position in
// the plan. The sources are moved out, so anything else needed from the plan must be taken before
// the call.
std::vector<PlannedFile> flatten_plan(std::vector<plan::PlannedFolder> plan) {
  std::vector<PlannedFile> out;
  for (std::size_t g = 0; g < plan.size(); ++g) {
    auto& group = plan[g];
    for (auto& [source, name] : group.files) {
      PlannedFile file;
      file.source = std::move(source);
      // A folder "2024/05" with the name "a.jpg" gives "2024/05/a.jpg". An empty folder path gives
      // plain "a.jpg", without a leading slash that would make the path absolute.
      file.destination = group.path.empty() ? name : group.path + "/" + name;
      file.group = g;
      out.push_back(std::move(file));
    }
  }
  return out;
}

// Entry i belongs to folder i, the same number flatten_plan writes into its files. Folders without
// a label keep an empty entry, because leaving them out would shift the later indexes.
std::vector<std::optional<std::string>> group_labels(const std::vector<plan::PlannedFolder>& plan) {
  std::vector<std::optional<std::string>> out;
  out.reserve(plan.size());
  for (const auto& group : plan) out.push_back(group.label);
  return out;
}

namespace {

// The files whose content the library holds already (the import skips or
// restores them, placing nothing): only a file with the size of a stored
// original is hashed, and its hash looked up. Planning asks so that a skipped
// file dates no folder; what cannot be read counts as new.
plan::AlreadyStored stored_content(std::shared_ptr<library::Library> library) {
  // The returned check owns a share of the library, so the pool outlives the planning that calls
  // it. A connection is taken per call rather than held between files.
  return [library = std::move(library)](const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return false;
    auto conn = library->pool->acquire();
    if (!conn) return false;
    // Only a file whose size a stored original has is hashed (idx_assets_size).
    {
      auto sized = (*conn)->prepare("SELECT 1 FROM assets WHERE size_bytes = ?1 LIMIT 1");
      if (!sized) return false;
      sized->bind(1, static_cast<std::int64_t>(size));
      const auto any = sized->step();
      // A failed query and a size no row has both end here, and the file counts as new without
      // being read.
      if (!any || !*any) return false;
    }
    const auto digest = hash::hash_file(file);
    if (!digest) return false;
    // Rows are not filtered by deleted_at, so content that is only in the trash counts as held
    // too.
    auto st = (*conn)->prepare("SELECT 1 FROM assets WHERE original_hash = ?1");
    if (!st) return false;
    st->bind_blob(1, std::span<const std::uint8_t>(digest->bytes.data(), digest->bytes.size()));
    const auto found = st->step();
    return found && *found;
  };
}

}  // namespace

// Builds the plan on a blocking thread and turns an exception from it into an I/O error on the
// library root. Cancelling is not reported as an error here, so the caller has to look at the flag
// before it uses the plan.
asio::awaitable<Result<std::vector<plan::PlannedFolder>, LibraryError>> spawn_import_job(
    std::vector<fs::path> sources, std::shared_ptr<library::Library> library, compute::CancelFlag cancel) {
  const fs::path root = library->root;
  // Read once, so the whole plan is built against a single moment.
  const std::int64_t now = now_ms();
  std::exception_ptr died;
  std::vector<plan::PlannedFolder> planned;
  try {
    auto job = [root, sources = std::move(sources), now, cancel, library] {
      return plan::build_import_plan(root, sources, now, cancel, stored_content(library));
    };
    auto planning = runtime::run_blocking(std::move(job));
    planned = co_await std::move(planning);
  } catch (...) {
    died = std::current_exception();
  }
  if (died) co_return fail(task_died(root, describe(died)));
  co_return planned;
}

// The task is taken by value and lives in the coroutine's frame, and its admission permit with it,
// until the outcome has been sent. An import error does not leave as an error: it becomes a failed
// event, so the caller gets one pair per file either way.
asio::awaitable<Pair> run_file_task(FileTask task) {
  // Copied before the item is moved into the import, because the failure event still needs the
  // path.
  const std::string shown = task.item.source.string();
  ImportEvent started = ImportEvent::file_started(shown);
  auto sending = task.events->send(std::move(started));
  co_await std::move(sending);
  auto importing = pipeline::import_file(std::move(task.item), task.context, task.pool);
  Result<ImportEvent, LibraryError> outcome = co_await std::move(importing);
  ImportEvent event = outcome ? std::move(*outcome) : ImportEvent::failed(shown, outcome.error().display());
  // Sent as a copy, since the same event is returned for the counts and the albums.
  auto reporting = task.events->send(event);
  co_await std::move(reporting);
  co_return Pair{task.group, std::move(event)};
}

namespace adopt {

// A folder loses its label only if all its files lie directly in the root. With the root "/lib", a
// group of "/lib/a.jpg" and "/lib/Trip/b.jpg" keeps its label because of the second file. A group
// without files loses it. Paths are compared as written, so the sources must spell the root the
// same way.
void clear_root_labels(std::vector<plan::PlannedFolder>& plan, const fs::path& root) {
  for (auto& group : plan) {
    bool all_in_root = true;
    for (const auto& [source, name] : group.files) {
      const auto last = source.filename();
      if (last.empty() || !source.has_parent_path() || source.parent_path() != root) {
        all_in_root = false;
        break;
      }
    }
    if (all_in_root) group.label.reset();
  }
}

// With the root "/lib" and the destination "2024/a.jpg", the source "/lib/2024/a.jpg" stays in
// place and "/lib/a.jpg" is moved. The comparison is between path texts and does not ask the disk.
destination::FilePlacement reorganize_target(const fs::path& root, const fs::path& source, const std::string& dest) {
  if (root / dest == source) return destination::InPlace{};
  return destination::MoveTo{dest};
}

}  // namespace adopt

// The order of the steps matters: leftovers are settled before planning, planning ends before the
// first file starts, and all started files have ended before albums and empty folders are handled.
// If the probe fails, no event has been sent.
asio::awaitable<Result<ImportStats, LibraryError>> run_import(std::shared_ptr<library::Library> library,
                                                              RunRequest request) {
  const fs::path root = library->root;
  auto probe = [library] { return library::share_link::probe(*library); };
  auto probing = runtime::run_blocking(std::move(probe));
  const bool answers = co_await std::move(probing);
  if (!answers) co_return fail(LibraryError::share_unreachable(root));
  {
    auto message = request.events->send(ImportEvent::scanning());
    co_await std::move(message);
  }

  // Temporaries an interrupted earlier import left behind go before anything is planned.
  auto sweep_job = [root] { return sweep::remove_stale_temporaries(root); };
  auto sweeping = runtime::run_blocking(std::move(sweep_job));
  co_await std::move(sweeping);
  // So do the originals a killed import placed without their rows, before the
  // plan could place the same sources again beside them.
  auto settle_job = [library] { return placements::settle_left_over(*library->pool, library->root); };
  auto settling = runtime::run_blocking(std::move(settle_job));
  Result<placements::Settled, LibraryError> settled = co_await std::move(settling);
  if (!settled) co_return fail(std::move(settled).error());
  // What stays is taken in where it lies, as the folder scan would, so that the
  // plan finds those sources already in the library.
  if (!settled->kept.empty()) {
    const auto in_place = reconcile::pass_import_context(
        reconcile::ReconcileContext{library, thumb_cache::decoder_registry()}, request.importer_offset_minutes);
    // This tally stays local, so files taken in here do not show up in the stats of the import.
    reconcile::PassTally tally;
    for (const auto& kept : settled->kept) {
      auto indexing = reconcile::index_new_file(reconcile::in_place_item(root, kept.path, kept.hash), library,
                                                in_place, tally);
      co_await std::move(indexing);
      // Only now: killed before the row was in, the next import finds the record again.
      auto forget_job = [library, record = kept.record] { return placements::forget(*library->pool, record); };
      auto forgetting = runtime::run_blocking(std::move(forget_job));
      Result<void, LibraryError> forgotten = co_await std::move(forgetting);
      if (!forgotten) co_return fail(std::move(forgotten).error());
    }
  }
  auto planning = spawn_import_job(request.sources, library, request.cancel);
  Result<std::vector<plan::PlannedFolder>, LibraryError> planned = co_await std::move(planning);
  if (!planned) co_return fail(std::move(planned).error());
  std::vector<plan::PlannedFolder> plan = std::move(*planned);
  if (request.adoption) adopt::clear_root_labels(plan, root);

  ImportStats stats;
  // A cancelled plan may be incomplete, so none of it is carried out. The finished event then
  // follows without a started one, and the total stays 0.
  if (compute::is_cancelled(request.cancel)) {
    stats.cancelled = true;
    {
    auto message = request.events->send(ImportEvent::finished(stats));
    co_await std::move(message);
  }
    co_return stats;
  }
  // Must come before the next line, which moves the plan away.
  const auto labels = group_labels(plan);
  const std::vector<PlannedFile> files = flatten_plan(std::move(plan));
  stats.total_files = files.size();
  {
    auto message = request.events->send(ImportEvent::started(stats.total_files));
    co_await std::move(message);
  }
  if (request.at_stage) request.at_stage("started");

  auto context = std::make_shared<ImportContext>();
  context->root = root;
  context->decoders = thumb_cache::decoder_registry();
  context->clock = library->clock;
  context->device = library->op_device;
  context->importer_offset_minutes = request.importer_offset_minutes;
  context->record_file_ops = true;
  context->at_stage = request.at_stage;
  const std::shared_ptr<const ImportContext> shared_context = context;

  // Twice the import limiter's width of files hold their bytes and their pool
  // work at once: while one file of a pair waits on its disk (copy, flush) the
  // other keeps the pool thread busy. A file whose pool work is over gives its
  // turn to the next and finishes on the disk (thumbnail file, row), among at
  // most four times as many files in all.
  const std::size_t width = std::max<std::size_t>(1, compute::import_permits()->available());
  auto working = compute::Permits::create(2 * width);
  auto admitted = compute::Permits::create(8 * width);
  std::vector<compute::Receiver<Pair>> running;
  running.reserve(files.size());
  for (const auto& file : files) {
    // Admission comes first: taken the other way round, a file waiting to be admitted would sit on
    // a working turn that an admitted one could use.
    compute::Permits::Permit permit = co_await admitted->acquire();
    compute::Permits::Permit turn = co_await working->acquire();
    // Checked after both waits, which can be long. Leaving the loop only stops new files; those
    // already started are still waited for below.
    if (compute::is_cancelled(request.cancel)) break;
    FileTask task;
    task.item.source = file.source;
    if (!request.adoption) task.item.placement = destination::CopyTo{file.destination};
    else if (*request.adoption == AdoptMode::IndexInPlace) task.item.placement = destination::InPlace{};
    else task.item.placement = adopt::reorganize_target(root, file.source, file.destination);
    task.context = shared_context;
    task.pool = library->pool;
    task.group = file.group;
    task.events = request.events;
    task.permit = std::move(permit);
    // The permit sits behind a shared pointer so that copies of the callback refer to the same
    // turn.
    task.item.after_pool_work = [turn = std::make_shared<compute::Permits::Permit>(std::move(turn))] { turn->release(); };

    compute::Sender<Pair> done;
    // The receiver is taken before the sender moves into the completion handler.
    running.push_back(done.receiver());
    asio::co_spawn(runtime::global().executor(), run_file_task(std::move(task)),
                   [done = std::move(done)](std::exception_ptr error, Pair pair) mutable {
                     // After an exception the pair holds no real result, so it is replaced by a
                     // failure that belongs to no folder.
                     if (error) pair = Pair{kNoGroup, ImportEvent::failed("", describe(error))};
                     done.send(std::move(pair));
                   });
  }

  std::vector<Pair> outcomes;
  outcomes.reserve(running.size());
  // Waiting in starting order puts the outcomes in plan order, whichever file finishes first.
  for (auto& receiver : running) {
    std::optional<Pair> got = co_await receiver.receive();
    outcomes.push_back(got ? std::move(*got) : Pair{kNoGroup, ImportEvent::failed("", "task panicked")});
  }
  for (const auto& [group, event] : outcomes) record(stats, event);
  // Read again here, so a cancel that came after the last file was started is reported as well.
  stats.cancelled = compute::is_cancelled(request.cancel);

  // Capturing by reference works because this coroutine waits for the job, which keeps the labels
  // and outcomes alive. It also runs after a cancel, for the files that were finished by then.
  auto album_job = [&] {
    auto_album::add_to_named_album(*library, labels, outcomes);
    return 0;
  };
  auto albums = runtime::run_blocking(std::move(album_job));
  co_await std::move(albums);
  // Without adoption the optional is empty and the comparison is false, so a plain import removes
  // no folders. A lost cleanup is only logged, as the files have been handled by then.
  if (request.adoption == AdoptMode::Reorganize && !stats.cancelled) {
    std::exception_ptr died;
    try {
      auto cleanup_job = [root] {
        scan::remove_empty_dirs(root);
        return 0;
      };
      auto cleaning = runtime::run_blocking(std::move(cleanup_job));
      co_await std::move(cleaning);
    } catch (...) {
      died = std::current_exception();
    }
    if (died) log::error(kAdoptTarget, "[adopt] empty-folder cleanup thread lost: " + describe(died));
  }
  {
    auto message = request.events->send(ImportEvent::finished(stats));
    co_await std::move(message);
  }
  co_return stats;
}

}  // namespace vornelic::import
