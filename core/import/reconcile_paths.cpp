#include "core/import/reconcile_paths.h"

#include <string>
#include <utility>

#include "core/exif/parse.h"
#include "core/import/folder_dates.h"
#include "core/import/media.h"
#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/library/share_status.h"
#include "core/observability/log.h"
#include "core/query/asset_mutations.h"
#include "core/runtime/runtime.h"
#include "core/util/confined_original.h"

namespace vornelic::import::reconcile_paths {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;
using library::db::Connection;
using oplog::RemovedPathRow;
using reconcile::SyncScanEvent;

constexpr std::string_view kTarget = "vornelic_core::import::reconcile_paths";

void send(const ReconcileRun& run, SyncScanEvent event) {
  if (run.events) run.events(event);
}

Result<std::vector<std::string>, LibraryError> queued_added(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT path FROM sync_added_paths ORDER BY queued_ms, path"));
  std::vector<std::string> out;
  for (;;) {
    const bool more = VORNELIC_TRY(st.step());
    if (!more) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

struct Queues {
  std::vector<std::string> arrived{};
  std::vector<RemovedPathRow> gone{};
};

// Steps before any work: refused names leave their queue with a warning, the
// rest is split into what can be handled now and what keeps waiting.
Result<Queues, LibraryError> read_queues(library::Library& lib) {
  auto conn = VORNELIC_TRY(lib.pool->acquire());
  const std::uint64_t bounded = VORNELIC_TRY(oplog::store::bound_added_paths(*conn));
  if (bounded != 0)
    log::warn(kTarget, "op log: a device named more paths than are looked for; its oldest are left to the whole-tree pass",
              {{"count", std::to_string(bounded)}});
  std::vector<std::string> visible;
  std::size_t refused = 0;
  for (std::string& path : VORNELIC_TRY(queued_added(*conn))) {
    if (library::share_status::is_visible_path(path)) {
      visible.push_back(std::move(path));
      continue;
    }
    ++refused;
    VORNELIC_TRY(oplog::store::remove_added_path(*conn, path));
  }
  if (refused != 0)
    log::warn(kTarget, "op log: refused paths another device named", {{"count", std::to_string(refused)}});

  // Whatever lies there has arrived, a link or a FIFO too: the look refuses it
  // and it leaves the queue, where waiting for it would keep it for good. What
  // has not arrived after a few passes leaves it too.
  Queues out;
  std::vector<std::string> absent;
  for (std::string& path : visible) {
    if (util::is_absent_beneath(lib.root, path)) absent.push_back(std::move(path));
    else out.arrived.push_back(std::move(path));
  }
  const std::uint64_t aged = VORNELIC_TRY(oplog::store::age_added_paths(*conn, absent));
  if (aged != 0)
    log::warn(kTarget, "op log: paths another device named did not arrive and are no longer looked for",
              {{"count", std::to_string(aged)}});

  std::vector<RemovedPathRow> removed;
  for (RemovedPathRow& row : VORNELIC_TRY(oplog::store::removed_paths(*conn))) {
    if (library::share_status::is_visible_path(row.path)) {
      removed.push_back(std::move(row));
      continue;
    }
    log::warn(kTarget, "op log: refused a removed path another device named");
    VORNELIC_TRY(oplog::store::remove_removed_path(*conn, row.path));
  }
  out.gone = gone_removed_paths(lib.root, removed);
  return out;
}

bool same_bytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) { return a == b; }

// An older version gave a file without an EXIF time found in a dated folder
// noon of the folder's first day, where the importing device (and now every
// device) gives it its own modification time. When another device names that
// path, this device's row of the unchanged file takes the time it would get
// now. Only that one old value is replaced, and only once the file is read and
// holds no EXIF time, so no decided time is ever overwritten.
Result<bool, LibraryError> redate_older_fallback(Connection& conn, const fs::path& root, const std::string& path) {
  const auto days = folder_dates::of_file_path(path);
  if (!days) return false;
  const std::optional<std::int64_t> noon = folder_dates::capture_without_exif(days, std::nullopt);
  auto st = VORNELIC_TRY(conn.prepare(
      "SELECT id, file_mtime_ms, size_bytes, kind FROM assets WHERE original_path = ?1 AND capture_time = ?2 "
      "AND deleted_at IS NULL AND missing_since IS NULL AND file_mtime_ms IS NOT NULL"));
  st.bind(1, path).bind(2, *noon);
  if (!VORNELIC_TRY(st.step())) return false;
  const std::string id = st.column_text(0);
  const std::int64_t mtime = st.column_int64(1);
  const std::optional<std::int64_t> size = st.column_opt_int64(2);
  const bool video = st.column_text(3) == "video";
  st.reset();
  const std::optional<std::int64_t> now_given = folder_dates::capture_without_exif(days, mtime);
  if (now_given == noon) return false;

  // The file the row was made of: same time, same size, no EXIF time.
  constexpr std::uint64_t kLargestPhoto = 1ull << 30;
  constexpr std::size_t kVideoExifBytes = 1 << 20;
  if (file_mtime_ms(root / path) != mtime) return false;
  auto file = util::OriginalFile::open(root, path);
  if (!file || !size || file->size() != static_cast<std::uint64_t>(*size)) return false;
  auto bytes = video ? file->read_prefix(kVideoExifBytes) : file->read_all(kLargestPhoto);
  if (!bytes || exif::parse::read_exif(*bytes).capture) return false;

  auto update = VORNELIC_TRY(conn.prepare(
      "UPDATE assets SET capture_time = ?1 WHERE id = ?2 AND capture_time = ?3 AND file_mtime_ms = ?4"));
  update.bind(1, *now_given).bind(2, id).bind(3, *noon).bind(4, mtime);
  VORNELIC_TRY_VOID(update.run());
  return conn.changes() != 0;
}

}  // namespace

std::vector<RemovedPathRow> gone_removed_paths(const fs::path& root, const std::vector<RemovedPathRow>& rows) {
  std::vector<RemovedPathRow> out;
  // Only "nothing there" counts as gone: an unreadable path may still hold the file.
  for (const RemovedPathRow& row : rows)
    if (util::is_absent_beneath(root, row.path)) out.push_back(row);
  return out;
}

Result<bool, LibraryError> settle_removed_paths(const ReconcileContext& context, const std::vector<RemovedPathRow>& rows,
                                                ReconcileStats& stats) {
  library::Library& lib = *context.library;
  if (!library::share_link::probe(lib)) return false;
  auto conn = VORNELIC_TRY(lib.pool->acquire());
  for (const RemovedPathRow& row : rows) {
    // Rows sharing the path: the deleted content's own row first, then the
    // newest, so the pick never depends on the order SQLite returns them in.
    auto st = VORNELIC_TRY(conn->prepare(
        "SELECT id, original_hash, imported_at, deleted_at, missing_since FROM assets WHERE original_path = ?1 "
        "ORDER BY original_hash IS ?2 DESC, imported_at DESC, id LIMIT 1"));
    st.bind(1, row.path).bind_blob(2, std::span<const std::uint8_t>(row.asset_hash.data(), row.asset_hash.size()));
    const bool found = VORNELIC_TRY(st.step());
    std::optional<Uuid> id;
    std::vector<std::uint8_t> hash;
    std::optional<std::int64_t> imported_at, deleted_at, missing_since;
    if (found) {
      id = Uuid::parse(st.column_text(0));
      hash = st.column_blob(1);
      imported_at = st.column_opt_int64(2);
      deleted_at = st.column_opt_int64(3);
      missing_since = st.column_opt_int64(4);
    }
    st.reset();
    const bool imported_after = imported_at && *imported_at > row.removed_ms;
    if (id && !imported_after) {
      if (deleted_at) {
        if (*deleted_at <= row.removed_ms && same_bytes(hash, row.asset_hash)) {
          auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
          VORNELIC_TRY(query::asset_mutations::purge_rows(*conn, id->to_string()));
          VORNELIC_TRY(tx.commit());
          ++stats.removed_rows;
        }
      } else if (!missing_since) {
        auto mark =
            VORNELIC_TRY(conn->prepare("UPDATE assets SET missing_since = ?1 WHERE id = ?2 AND missing_since IS NULL"));
        mark.bind(1, now_ms()).bind(2, id->to_string());
        VORNELIC_TRY(mark.step());
        ++stats.marked_missing;
      }
    }
    VORNELIC_TRY(oplog::store::remove_removed_path(*conn, row.path));
  }
  return true;
}

asio::awaitable<Result<ReconcileStats, LibraryError>> drain_added_paths(ReconcileContext context, ReconcileRun run) {
  auto lib = context.library;
  auto probing = runtime::run_blocking([lib] { return library::share_link::probe(*lib); });
  const bool answers = co_await std::move(probing);
  if (!answers) co_return fail(LibraryError::share_unreachable(lib->root));

  auto reading = runtime::run_blocking([lib] { return read_queues(*lib); });
  Result<Queues, LibraryError> queues = co_await std::move(reading);
  if (!queues) co_return fail(std::move(queues.error()));

  reconcile::PassTally tally;
  if (queues->arrived.empty() && queues->gone.empty()) co_return tally.stats;
  send(run, SyncScanEvent{SyncScanEvent::Kind::Scanning});
  send(run, SyncScanEvent{SyncScanEvent::Kind::Started, queues->arrived.size() + queues->gone.size()});

  auto import_ctx = reconcile::pass_import_context(context, run.importer_offset_minutes);
  std::uint64_t number = 0;
  for (const std::string& path : queues->arrived) {
    if (compute::is_cancelled(run.cancel)) {
      tally.stats.cancelled = true;
      break;
    }
    ++number;
    struct Looked {
      bool has_row = false;
      bool cancelled = false;
      std::optional<hash::ContentHash> hash;
      std::optional<reconcile::HashMatch> match;
      bool old_present = false;
    };
    // The named file is read only as an original: a link (to a file or a folder
    // outside), a FIFO or a device is refused before anything of it is read.
    auto look = [lib, path, cancel = run.cancel]() -> Result<Looked, LibraryError> {
      Looked out;
      auto conn = VORNELIC_TRY(lib->pool->acquire());
      auto st = VORNELIC_TRY(conn->prepare("SELECT 1 FROM assets WHERE original_path = ?1"));
      st.bind(1, path);
      out.has_row = VORNELIC_TRY(st.step());
      if (out.has_row) {
        st.reset();
        VORNELIC_TRY(redate_older_fallback(*conn, lib->root, path));
        return out;
      }
      auto h = hash::hash_original(lib->root, path, cancel.get());
      if (!h) {
        out.cancelled = h.error().kind == util::OriginalError::Kind::Cancelled;
        if (!out.cancelled)
          log::warn(kTarget, "[import] a path another device named was not read",
                    {{"path", path}, {"error", h.error().display()}});
        return out;
      }
      out.hash = *h;
      out.match = VORNELIC_TRY(reconcile::find_by_hash(*conn, *h));
      if (out.match) out.old_present = util::is_regular_beneath(lib->root, out.match->original_path);
      return out;
    };
    auto looking = runtime::run_blocking(std::move(look));
    Result<Looked, LibraryError> looked = co_await std::move(looking);
    if (!looked) co_return fail(std::move(looked.error()));
    if (looked->cancelled) {  // stays queued for the next pass
      tally.stats.cancelled = true;
      break;
    }
    if (looked->has_row) {
      ++tally.stats.unchanged;
    } else if (!looked->hash) {
      ++tally.stats.failed;
    } else if (!looked->match) {
      auto indexing =
          reconcile::index_new_file(reconcile::in_place_item(lib->root, path, *looked->hash), lib, import_ctx, tally);
      co_await std::move(indexing);
    } else {
      auto settle = [&] {
        return reconcile::settle_hash_match(*lib, *looked->match, path, looked->old_present, tally);
      };
      auto settling = runtime::run_blocking(std::move(settle));
      Result<void, LibraryError> settled = co_await std::move(settling);
      if (!settled) co_return fail(std::move(settled.error()));
    }
    // Looked at once, whatever came of it: a file that cannot be hashed is not retried.
    auto dequeue = [lib, path]() -> Result<void, LibraryError> {
      auto conn = VORNELIC_TRY(lib->pool->acquire());
      return oplog::store::remove_added_path(*conn, path);
    };
    auto dequeuing = runtime::run_blocking(std::move(dequeue));
    Result<void, LibraryError> dequeued = co_await std::move(dequeuing);
    if (!dequeued) co_return fail(std::move(dequeued.error()));
    send(run, SyncScanEvent{SyncScanEvent::Kind::Progress, 0, number});
  }

  if (!tally.stats.cancelled) {
    auto settle = [&] { return settle_removed_paths(context, queues->gone, tally.stats); };
    auto settling = runtime::run_blocking(std::move(settle));
    Result<bool, LibraryError> settled = co_await std::move(settling);
    if (!settled) co_return fail(std::move(settled.error()));  // unanswered: the rows simply stay queued
  }
  lib->sync.remote_changes.fetch_add(tally.stats.removed_rows + tally.stats.marked_missing);
  send(run, SyncScanEvent{SyncScanEvent::Kind::Finished, 0, 0, tally.stats});
  co_return tally.stats;
}

}  // namespace vornelic::import::reconcile_paths
