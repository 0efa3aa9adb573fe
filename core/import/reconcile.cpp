/*
 * Brings the asset rows into line with the files on disk, for the whole library or for named
 * folders. A pass probes the share, loads rows and a listing, and hands both to apply_tree_diff,
 * which refreshes known rows, settles unknown paths by content hash and marks vanished rows
 * missing last. That order lets a moved file keep its row: its old path looks gone, but the new
 * path claims the row first. Blocking work runs as jobs the coroutines await one after another,
 * and the counts gather in one shared tally.
 */
#include "core/import/reconcile.h"

#include <sys/stat.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <tuple>
#include <utility>

#include "core/import/folder_dates.h"
#include "core/import/import_file.h"
#include "core/import/media.h"
#include "core/import/placements.h"
#include "core/import/plan.h"
#include "core/import/reconcile_paths.h"
#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/library/share_link.h"
#include "core/library/share_status.h"
#include "core/observability/log.h"
#include "core/oplog/store.h"
#include "core/query/asset_mutations.h"
#include "core/runtime/runtime.h"
#include "core/scan/walk.h"
#include "core/search/fts_writer.h"
#include "core/util/file_io.h"

namespace vornelic::import::reconcile {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;
using library::db::Connection;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "vornelic_core::import::reconcile";

// A view, not a copy: `h` has to stay alive while the span is in use.
std::span<const std::uint8_t> blob(const hash::ContentHash& h) { return {h.bytes.data(), h.bytes.size()}; }

bool same_hash(const std::vector<std::uint8_t>& stored, const hash::ContentHash& h) {
  // The length is compared first, because std::equal reads as many bytes of the hash as `stored`
  // holds. A blob of another length simply does not match.
  return stored.size() == h.bytes.size() && std::equal(stored.begin(), stored.end(), h.bytes.begin());
}

// Events are optional: a run without a receiver does the same work and reports only through its
// result.
void send(const ReconcileRun& run, SyncScanEvent event) {
  if (run.events) run.events(event);
}

// Size and time of the file now, following links; absent when unreadable.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> look(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {std::nullopt, std::nullopt};
  return {mtime_ms_of(st), static_cast<std::int64_t>(st.st_size)};
}

// A row without a capture time was made while its file's time could not be
// read (it vanished between the read and the row, as when another device
// undid its placement): no EXIF time, so it takes the time the import would
// have given, and agrees with the devices that read it.
std::optional<std::int64_t> capture_of(const std::string& path, std::optional<std::int64_t> mtime) {
  return folder_dates::capture_without_exif(folder_dates::of_file_path(path), mtime);
}

// An unreadable file sets the time to NULL, while COALESCE keeps the old size. A live row without
// a time lands in `mtime_missing` when its file is listed again, so a later pass takes another
// look. A capture time already recorded is never replaced.
Result<void, LibraryError> update_look(Connection& conn, const std::string& id, const std::string& path,
                                       const fs::path& file) {
  const auto [mtime, size] = look(file);
  auto st = VORNELIC_TRY(conn.prepare(
      "UPDATE assets SET file_mtime_ms = ?1, size_bytes = COALESCE(?2, size_bytes), "
      "capture_time = COALESCE(capture_time, ?4) WHERE id = ?3"));
  st.bind(1, mtime).bind(2, size).bind(3, id).bind(4, capture_of(path, mtime));
  VORNELIC_TRY(st.step());
  return {};
}

// Only the one row that was shown to hold this file: other rows recorded at
// the same path are other content and stay as they are.
Result<void, LibraryError> clear_missing(Connection& conn, const std::string& id, const std::string& path,
                                         const fs::path& file) {
  // The present time and size are stored along with the cleared mark. A file that came back with
  // the same content but a new time would otherwise be hashed again as changed on the next pass.
  const auto [mtime, size] = look(file);
  auto st = VORNELIC_TRY(conn.prepare(
      "UPDATE assets SET missing_since = NULL, file_mtime_ms = ?2, size_bytes = COALESCE(?3, size_bytes), "
      "capture_time = COALESCE(capture_time, ?4) WHERE id = ?1"));
  st.bind(1, id).bind(2, mtime).bind(3, size).bind(4, capture_of(path, mtime));
  VORNELIC_TRY(st.step());
  return {};
}

// A path on disk whose content has yet to be matched with a row. `hash` is filled in beforehand
// when the content was already read, as for a replaced file, so that it is not hashed twice.
struct Candidate {
  std::string path{};
  std::optional<hash::ContentHash> hash{};
};

// The paths of a pass, grouped by what has to be done with them. classify puts a path in at most
// one list. The step after it may add more: a file whose content was replaced joins `candidates`,
// and a changed one also joins `gone`, because the recorded content no longer lies there.
struct TreeDiff {
  std::vector<Candidate> candidates{};
  std::vector<std::string> gone{};
  std::vector<std::string> reappeared{};
  std::vector<std::string> mtime_missing{};
  std::vector<std::string> trashed_not_timed{};
  std::vector<std::string> changed{};
  std::uint64_t unchanged = 0;
};

// Decides from the rows and the listing alone, without opening a file or touching the database.
// What the time and size cannot settle is left to the hashing in apply_tree_diff.
TreeDiff classify(const std::vector<DiskEntry>& entries, const KnownRows& rows,
                  const std::unordered_map<std::string_view, const DiskEntry*>& by_path) {
  TreeDiff diff;
  // Map order is no order: the lists are sorted so a pass always works the same way.
  for (const auto& [path, row] : rows) {
    const auto found = by_path.find(path);
    if (row.trashed) {
      // Trashed rows are left as they are, but one made while its file's time
      // could not be read still takes it: it may have been trashed before any
      // pass saw the file, and would stay without the capture time every other
      // device gave it.
      if (found != by_path.end() && !row.file_mtime_ms && !row.missing_since) diff.trashed_not_timed.push_back(path);
      // Trashed rows go no further, so a trashed file that has left the disk is never marked
      // missing.
      continue;
    }
    if (found == by_path.end()) {
      diff.gone.push_back(path);
    } else if (row.missing_since) {
      // Tested before the absent time, because a row marked missing may be cleared only after its
      // file was compared, whereas `mtime_missing` accepts the file at the path as it is.
      diff.reappeared.push_back(path);
    } else if (!row.file_mtime_ms) {
      diff.mtime_missing.push_back(path);
    } else {
      const DiskEntry& e = *found->second;
      // Both values must agree: a row with time 1000 and 5 bytes against a file with time 1000 and
      // 6 bytes is changed. A listed file whose stat failed has no time, so it counts as changed
      // too and its hash decides.
      if (e.file_mtime_ms == row.file_mtime_ms && e.size_bytes == row.size_bytes)
        ++diff.unchanged;
      else
        diff.changed.push_back(path);
    }
  }
  for (auto* list : {&diff.gone, &diff.reappeared, &diff.mtime_missing, &diff.trashed_not_timed, &diff.changed})
    std::sort(list->begin(), list->end());
  // A path with a row of any kind is no candidate, so the file of a trashed row that still lies on
  // disk is not indexed again.
  for (const DiskEntry& e : entries)
    if (!rows.contains(e.path)) diff.candidates.push_back(Candidate{e.path, std::nullopt});
  return diff;
}

}  // namespace

// The prefix must be followed by "/". With the prefix "2023" and no recursion, "2023/a.jpg" is in
// scope, "2023/05/a.jpg" is not because it lies deeper, and "2023-old/a.jpg" is not because
// another character follows the prefix.
bool in_scope(const std::string& path, const std::vector<FolderScope>& scopes) {
  for (const FolderScope& s : scopes) {
    // An empty prefix stands for the root. Without recursion it takes only paths that hold no "/".
    if (s.prefix.empty()) {
      if (s.recursive || path.find('/') == std::string::npos) return true;
      continue;
    }
    if (path.size() <= s.prefix.size() || !path.starts_with(s.prefix) || path[s.prefix.size()] != '/') continue;
    if (s.recursive || path.find('/', s.prefix.size() + 1) == std::string::npos) return true;
  }
  return false;
}

namespace {

// Whether the row's recorded file still stands where no listing of this pass looked.
bool present_outside_scopes(const fs::path& root, const std::string& path,
                            const std::optional<std::vector<FolderScope>>& scopes) {
  // Without scopes the listing covered the whole tree, and within a scope it covered that folder,
  // so the caller's own lookup has answered already. Only other paths are asked for on disk.
  // Otherwise a copy found in a listed folder would take the row from an original that still
  // stands in a folder this pass never listed.
  if (!scopes || in_scope(path, *scopes)) return false;
  struct stat st {};
  return ::stat(library::paths::resolve_library_path(root, path).c_str(), &st) == 0;
}

// Shared by the coroutine and its jobs on the blocking pool. The tally has no lock, so each job
// must be awaited before anything else touches it.
struct Pass {
  ReconcileContext context;
  ReconcileRun run;
  PassTally tally{};
};

}  // namespace

// An ordered_json keeps its keys in the order of insertion, so the order of these lines is the
// order in the output.
nlohmann::ordered_json to_json(const ReconcileStats& s) {
  nlohmann::ordered_json j;
  j["new_indexed"] = s.new_indexed;
  j["repointed"] = s.repointed;
  j["marked_missing"] = s.marked_missing;
  j["cleared_missing"] = s.cleared_missing;
  j["restored"] = s.restored;
  j["unchanged"] = s.unchanged;
  j["failed"] = s.failed;
  j["removed_rows"] = s.removed_rows;
  j["cancelled"] = s.cancelled;
  return j;
}

nlohmann::ordered_json to_json(const SyncScanEvent& e) {
  nlohmann::ordered_json j;
  switch (e.kind) {
    case SyncScanEvent::Kind::Scanning: j["type"] = "scanning"; break;
    case SyncScanEvent::Kind::Started:
      j["type"] = "started";
      j["candidates"] = e.candidates;
      break;
    case SyncScanEvent::Kind::Progress:
      j["type"] = "progress";
      j["processed"] = e.processed;
      break;
    case SyncScanEvent::Kind::Finished:
      j["type"] = "finished";
      j["report"] = to_json(e.report);
      break;
  }
  return j;
}

namespace {

// The path below the root; none for the root itself or a path outside it.
std::optional<std::string> below_root(const std::string& r, const std::string& p) {
  // For the root "/lib" the cut is 5, so "/lib/a/b.jpg" gives "a/b.jpg". "/library/x" is refused
  // because an "r" follows "/lib" where a "/" must stand. The size test comes first and keeps the
  // index p[r.size()] within the string.
  std::size_t cut = r.size();
  if (!r.ends_with('/')) ++cut;
  if (p.size() <= cut || !p.starts_with(r) || (!r.ends_with('/') && p[r.size()] != '/')) return std::nullopt;
  return p.substr(cut);
}

}  // namespace

// A path below the root gets an entry even when stat fails, only without time and size. It still
// counts as listed, so its row is not taken for gone because of one failed look.
std::optional<DiskEntry> disk_entry(const fs::path& root, const fs::path& path) {
  auto relative = below_root(root.native(), path.native());
  if (!relative) return std::nullopt;
  DiskEntry e;
  e.path = std::move(*relative);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    e.file_mtime_ms = mtime_ms_of(st);
    e.size_bytes = static_cast<std::int64_t>(st.st_size);
  }
  return e;
}

TreeListing list_tree(const fs::path& root, const fs::path& folder) {
  std::vector<scan::FoundFile> files;
  // The folder's own name is never judged: a library may live in a hidden folder.
  for (const fs::path& child : scan::list_dir_sorted(folder)) scan::collect_file_stats(child, files);
  TreeListing out;
  out.entries.reserve(files.size());
  for (scan::FoundFile& file : files) {
    auto relative = below_root(root.native(), file.path);
    if (!relative) continue;
    // Such a file gets no entry, and so no row. Its full path is handed back apart, for the caller
    // to log.
    if (!util::is_valid_utf8(*relative)) {
      out.not_utf8.emplace_back(std::move(file.path));
      continue;
    }
    DiskEntry e;
    e.path = std::move(*relative);
    // Without a look the entry stays, with time and size absent, as in disk_entry.
    if (file.look) {
      e.file_mtime_ms = mtime_ms_of(file.look->mtime);
      e.size_bytes = static_cast<std::int64_t>(file.look->size);
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Lists the named folders with paths relative to the root, just as list_tree does, so that either
// listing can go to apply_tree_diff.
TreeListing list_scopes(const fs::path& root, const std::vector<FolderScope>& scopes) {
  TreeListing out;
  std::unordered_set<std::string> seen;
  for (const FolderScope& scope : scopes) {
    const fs::path folder = scope.prefix.empty() ? root : library::paths::resolve_library_path(root, scope.prefix);
    if (!scope.prefix.empty()) {
      // A scope that is now a link, or gone, lists nothing.
      const auto own = scan::source_entry(folder);
      // load_scope_rows still reads the rows recorded below such a folder. With no entry to meet
      // them, the live ones not yet missing come out as gone.
      if (!own || !S_ISDIR(own->st_mode)) continue;
    }
    TreeListing part;
    if (scope.recursive) {
      part = list_tree(root, folder);
    } else {
      for (const fs::path& child : scan::list_dir_sorted(folder)) {
        const auto entry = scan::source_entry(child);
        // Subfolders are not entered here, and in_scope and load_scope_rows leave deeper paths out
        // of such a scope as well.
        if (!entry || !S_ISREG(entry->st_mode)) continue;
        auto disk = disk_entry(root, child);
        if (!disk) continue;
        if (!util::is_valid_utf8(disk->path)) part.not_utf8.push_back(child);
        else part.entries.push_back(std::move(*disk));
      }
    }
    // Scopes may overlap, as "2023" with recursion and "2023/05" do. The first entry for a path is
    // kept, so one file cannot become two candidates.
    for (DiskEntry& e : part.entries)
      if (seen.insert(e.path).second) out.entries.push_back(std::move(e));
    out.not_utf8.insert(out.not_utf8.end(), part.not_utf8.begin(), part.not_utf8.end());
  }
  return out;
}

namespace {

// read_known_rows fetches these columns by position, so a change of their order here must be made
// there too.
constexpr std::string_view kKnownColumns =
    "SELECT id, original_path, original_hash, size_bytes, file_mtime_ms, missing_since, deleted_at, imported_at "
    "FROM assets";

// Rows sharing a path: the live one, then the present one, then the most
// recently imported, then the highest id stands for it.
bool preferred(const KnownAssetRow& a, const KnownAssetRow& b) {
  // The tuples compare from left to right, so a live row beats a trashed one even if the trashed
  // one was imported later. An absent import time ranks below any time. As ids differ, the choice
  // does not depend on the order in which the rows are read.
  return std::tuple(!a.trashed, !a.missing_since, a.imported_at, std::string_view(a.id)) >
         std::tuple(!b.trashed, !b.missing_since, b.imported_at, std::string_view(b.id));
}

// Adds to `rows` instead of replacing it, so load_scope_rows can call it once per scope. A row
// read twice through overlapping scopes does no harm: it is not preferred to itself, and the first
// reading stays. A row without a text id or path fails the whole load.
Result<void, LibraryError> read_known_rows(library::db::Statement& st, KnownRows& rows) {
  for (;;) {
    const bool more = VORNELIC_TRY(st.step());
    if (!more) break;
    if (st.column_type(0) != library::db::ColumnType::Text || st.column_type(1) != library::db::ColumnType::Text)
      return fail(LibraryError::database("an asset row without an id or a path"));
    KnownAssetRow row;
    row.id = st.column_text(0);
    row.original_path = st.column_text(1);
    row.original_hash = st.column_blob(2);
    row.size_bytes = st.column_opt_int64(3);
    row.file_mtime_ms = st.column_opt_int64(4);
    row.missing_since = st.column_opt_int64(5);
    row.trashed = !st.is_null(6);
    row.imported_at = st.column_opt_int64(7);
    auto [at, fresh] = rows.try_emplace(row.original_path);
    // A fresh slot holds only an empty row, so it is filled without a comparison.
    if (fresh || preferred(row, at->second)) at->second = std::move(row);
  }
  return {};
}

}  // namespace

Result<KnownRows, LibraryError> load_known_rows(Connection& conn) {
  // No ORDER BY: the preferred row is picked while reading, without a sort of the whole table.
  auto st = VORNELIC_TRY(conn.prepare(kKnownColumns));
  KnownRows rows;
  VORNELIC_TRY(read_known_rows(st, rows));
  return rows;
}

// The rows chosen here must be those in_scope accepts and list_scopes looks for. A row loaded for
// a folder that was not listed would count as gone and be marked missing.
Result<KnownRows, LibraryError> load_scope_rows(Connection& conn, const std::vector<FolderScope>& scopes) {
  // Only the rows of the named folders: a change in one folder of a large
  // library reads a few rows. Trashed and missing rows are selected too.
  auto st = VORNELIC_TRY(conn.prepare(std::string(kKnownColumns) +
                                      "\nWHERE substr(original_path, 1, length(?1)) = ?1\n"
                                      "AND (?2 OR instr(substr(original_path, length(?1) + 1), '/') = 0)"));
  KnownRows rows;
  for (const FolderScope& scope : scopes) {
    st.reset();
    // The bound prefix ends in "/", so "2023" does not take in "2023-old/a.jpg". For the root it
    // is empty and matches every path. The query compares with substr and not LIKE, so "%" and "_"
    // in a folder name are ordinary characters.
    st.bind(1, scope.prefix.empty() ? std::string() : scope.prefix + "/").bind(2, scope.recursive);
    VORNELIC_TRY(read_known_rows(st, rows));
  }
  return rows;
}

// Several rows may hold the same content; the lowest id is taken, so repeated lookups agree.
// Trashed and missing rows match too, and settle_hash_match tells them apart. No match is a
// success with an empty optional, distinct from a database error.
Result<std::optional<HashMatch>, LibraryError> find_by_hash(Connection& conn, const hash::ContentHash& h) {
  auto st = VORNELIC_TRY(conn.prepare(
      "SELECT id, original_path, missing_since, deleted_at FROM assets WHERE original_hash = ?1 ORDER BY id LIMIT 1"));
  st.bind_blob(1, blob(h));
  const bool found = VORNELIC_TRY(st.step());
  if (!found) return std::optional<HashMatch>{};
  return std::optional<HashMatch>{
      HashMatch{st.column_text(0), st.column_text(1), st.column_opt_int64(2), !st.is_null(3)}};
}

// Moves a row to another path and keeps its id. The path, file name, time and search text change
// together, and the missing mark goes.
Result<void, LibraryError> repoint_asset(library::Library& library, const std::string& id,
                                         const std::string& new_path) {
  const fs::path file = library::paths::resolve_library_path(library.root, new_path);
  // "2023/05/a.jpg" gives "a.jpg"; a path without "/" lies in the root and is its own file name.
  const auto slash = new_path.rfind('/');
  const std::string filename = slash == std::string::npos ? new_path : new_path.substr(slash + 1);
  // The disk is asked before the transaction begins, so a slow share does not hold up other
  // writers.
  const auto [mtime, size] = look(file);
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  auto st = VORNELIC_TRY(conn->prepare(
      "UPDATE assets SET original_path = ?1, filename = ?2, file_mtime_ms = ?3, size_bytes = COALESCE(?4, size_bytes), "
      "missing_since = NULL WHERE id = ?5"));
  st.bind(1, new_path).bind(2, filename).bind(3, mtime).bind(4, size).bind(5, id);
  VORNELIC_TRY(st.step());
  const auto uuid = Uuid::parse(id);
  if (!uuid)
    return fail(LibraryError::io(file, IoError::with_text(std::errc::invalid_argument, "stored asset id is not a UUID")));
  auto shadow = VORNELIC_TRY(search::fts_writer::load_row(*conn, uuid->to_string()));
  if (shadow) {
    // The other texts are read and written back as they were, because write_row takes the whole
    // set. An asset that has no search row gets none here.
    search::fts_writer::FtsTexts texts = *shadow;
    texts.filename = filename;
    VORNELIC_TRY(search::fts_writer::write_row(*conn, *uuid, texts));
  }
  // The row and its search text share this one commit, so a rename cannot reach one without the
  // other.
  VORNELIC_TRY(tx.commit());
  return {};
}

// Decides what known content at a path without a matching row means. A trashed asset is restored
// and moved here. A row that is missing, or whose old path no longer has a file, was moved: with
// the row at "a/1.jpg" and the file now at "b/1.jpg", the row is pointed at "b/1.jpg". If the old
// path still has a file, nothing changes.
Result<void, LibraryError> settle_hash_match(library::Library& lib, const HashMatch& match, const std::string& new_path,
                                             bool old_present, PassTally& tally) {
  if (match.trashed) {
    const auto id = Uuid::parse(match.id);
    if (!id)
      return fail(LibraryError::io(library::paths::resolve_library_path(lib.root, new_path),
                                   IoError::with_text(std::errc::invalid_argument, "stored asset id is not a UUID")));
    VORNELIC_TRY(query::asset_mutations::restore(lib, {*id}));
    VORNELIC_TRY(repoint_asset(lib, match.id, new_path));
    ++tally.stats.restored;
    tally.touched.insert(match.id);
    return {};
  }
  if (!match.missing_since && old_present) return {};  // a copy of a present asset stays out
  VORNELIC_TRY(repoint_asset(lib, match.id, new_path));
  ++tally.stats.repointed;
  // `rows` still lists this id under its old path, which may be in `gone`. The last step of
  // apply_tree_diff skips the ids noted here; without this the row just moved would be marked
  // missing.
  tally.touched.insert(match.id);
  return {};
}

std::shared_ptr<ImportContext> pass_import_context(const ReconcileContext& context, std::int32_t offset) {
  auto ctx = std::make_shared<ImportContext>();
  ctx->root = context.library->root;
  ctx->decoders = context.decoders;
  ctx->clock = context.library->clock;
  ctx->device = context.library->op_device;
  ctx->importer_offset_minutes = offset;
  ctx->record_file_ops = false;  // files found in place are every device's own finding
  return ctx;
}

// The file stays where it is. The hash travels with the item because index_new_file needs it to
// ask whether an import is placing this file; without one that question is answered with no.
ImportItem in_place_item(const fs::path& root, const std::string& path, const hash::ContentHash& hash) {
  ImportItem item;
  item.source = library::paths::resolve_library_path(root, path);
  item.placement = destination::InPlace{};
  item.known_hash = hash;
  return item;
}

asio::awaitable<void> index_new_file(ImportItem item, std::shared_ptr<library::Library> lib,
                                     std::shared_ptr<ImportContext> import_ctx, PassTally& tally) {
  // Taken before `item` is moved into the import, because the warnings below still name the file.
  const fs::path file = item.source;
  // A file an import of ours is placing gets its row from that import (its
  // record goes only once the row is in), never a second one from here.
  auto placing = [&]() -> Result<bool, LibraryError> {
    auto path = VORNELIC_TRY(library::library_relative_path(lib->root, file));
    return item.known_hash ? placements::being_placed(*lib->pool, path, *item.known_hash) : false;
  };
  auto checking = runtime::run_blocking(std::move(placing));
  Result<bool, LibraryError> being_placed = co_await std::move(checking);
  // Only a definite yes leaves the file alone, and it is then counted nowhere. If the question
  // itself failed, the file goes on to the import.
  if (being_placed && *being_placed) co_return;
  auto importing = pipeline::import_file(std::move(item), std::move(import_ctx), lib->pool);
  Result<ImportEvent, LibraryError> outcome = co_await std::move(importing);
  if (!outcome) {
    log::warn(kTarget, "[import] reconcile could not index " + library::display_path(file) + ": " +
                           outcome.error().display());
    // A file that cannot be indexed is logged and counted, but no error goes to the caller, so one
    // bad file does not end the pass.
    ++tally.stats.failed;
    co_return;
  }
  switch (outcome->kind) {
    case ImportEvent::Kind::FileImported: ++tally.stats.new_indexed; break;
    case ImportEvent::Kind::FileRestored:
      ++tally.stats.restored;
      // The restored row may be listed in `gone` under its old path, so its id is noted to keep it
      // from being marked missing.
      tally.touched.insert(outcome->asset_id);
      break;
    case ImportEvent::Kind::FileFailed:
      log::warn(kTarget, "[import] reconcile could not index " + library::display_path(file) + ": " + outcome->error);
      ++tally.stats.failed;
      break;
    default: break;
  }
}

// No transaction spans the pass: what was written before an error or a cancel stays, and a later
// pass starts from there. `entries` and `rows` are taken by value because the jobs refer to them
// until the coroutine ends.
asio::awaitable<Result<ReconcileStats, LibraryError>> apply_tree_diff(std::vector<DiskEntry> entries, KnownRows rows,
                                                                      ReconcileContext context, ReconcileRun run) {
  auto pass = std::make_shared<Pass>(Pass{std::move(context), std::move(run)});
  auto lib = pass->context.library;
  const fs::path root = lib->root;

  // Keys and pointers lead into `entries`, which must not change while this map is in use.
  std::unordered_map<std::string_view, const DiskEntry*> by_path;
  by_path.reserve(entries.size());
  for (const DiskEntry& e : entries) by_path.emplace(e.path, &e);

  // Everything before the candidates, on the blocking pool.
  auto before = [&]() -> Result<TreeDiff, LibraryError> {
    TreeDiff diff = classify(entries, rows, by_path);
    auto conn = VORNELIC_TRY(lib->pool->acquire());
    // With no recorded time there is nothing to compare, so the file at the path is taken as the
    // row's own without hashing and counts as unchanged.
    for (const std::string& path : diff.mtime_missing) {
      VORNELIC_TRY(update_look(*conn, rows.at(path).id, path, library::paths::resolve_library_path(root, path)));
      ++pass->tally.stats.unchanged;
    }
    // Trashed rows take the time in the same way but enter no count.
    for (const std::string& path : diff.trashed_not_timed)
      VORNELIC_TRY(update_look(*conn, rows.at(path).id, path, library::paths::resolve_library_path(root, path)));
    std::vector<Candidate> replaced;
    for (const std::string& path : diff.changed) {
      const fs::path file = library::paths::resolve_library_path(root, path);
      auto h = hash::hash_original(root, path);
      // An unreadable file is counted as failed and its row stays as it was. It is not put in
      // `gone`, since the path is still there.
      if (!h) {
        ++pass->tally.stats.failed;
        continue;
      }
      // Same content under a new time or size: only the look is stored, so the next pass need not
      // hash the file again.
      if (same_hash(rows.at(path).original_hash, *h)) {
        VORNELIC_TRY(update_look(*conn, rows.at(path).id, path, file));
        ++pass->tally.stats.unchanged;
      } else {
        // Another file now has this path. Its content is settled like that of a new file, with the
        // hash already known, while the old row goes to `gone`. An edited photo thus ends with its
        // old row missing and the new content matched or indexed for itself.
        replaced.push_back(Candidate{path, *h});
        diff.gone.push_back(path);
      }
    }
    // A path that comes back may hold another file than the one recorded there:
    // the row is cleared only for the same size and time, or else the same content.
    for (const std::string& path : diff.reappeared) {
      const KnownAssetRow& row = rows.at(path);
      const DiskEntry& e = *by_path.at(path);
      const fs::path file = library::paths::resolve_library_path(root, path);
      // Time and size must be present as well as equal, since two absent values would compare
      // equal and let a file pass that nobody could look at.
      const bool same_look = e.size_bytes && e.file_mtime_ms && e.size_bytes == row.size_bytes &&
                             e.file_mtime_ms == row.file_mtime_ms;
      if (!same_look) {
        auto h = hash::hash_original(root, path);
        if (!h) {
          ++pass->tally.stats.failed;
          continue;
        }
        // Other content has taken the path: the row stays missing, and the file goes on as a
        // candidate.
        if (!same_hash(row.original_hash, *h)) {
          replaced.push_back(Candidate{path, *h});
          continue;
        }
      }
      VORNELIC_TRY(clear_missing(*conn, row.id, path, file));
      ++pass->tally.stats.cleared_missing;
      pass->tally.touched.insert(row.id);
    }
    diff.candidates.insert(diff.candidates.begin(), std::make_move_iterator(replaced.begin()),
                           std::make_move_iterator(replaced.end()));
    pass->tally.stats.unchanged += diff.unchanged;
    return diff;
  };
  // The job refers to locals of this coroutine, as the later ones do, so it has to be awaited
  // before they change or go away.
  auto preparing = runtime::run_blocking(std::move(before));
  Result<TreeDiff, LibraryError> prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared.error()));
  TreeDiff diff = std::move(*prepared);

  // The number announced takes in the gone paths, while Progress counts candidates only: with 2
  // gone and 3 new paths, Started says 5 and the last Progress says 3.
  send(pass->run, SyncScanEvent{SyncScanEvent::Kind::Started, diff.gone.size() + diff.candidates.size()});

  auto import_ctx = pass_import_context(pass->context, pass->run.importer_offset_minutes);

  std::uint64_t number = 0;
  for (Candidate& candidate : diff.candidates) {
    // Checked between files only, so a candidate already begun is finished.
    if (compute::is_cancelled(pass->run.cancel)) break;
    ++number;
    const fs::path file = library::paths::resolve_library_path(root, candidate.path);
    struct Looked {
      std::optional<hash::ContentHash> hash;
      std::optional<HashMatch> match;
      bool old_present = false;
    };
    // Asked anew for each candidate, after the one before it was settled. When a vanished original
    // turns up at two new paths, the first takes over its row; the second then finds that row at a
    // listed path and stays out as a copy.
    auto lookup = [&]() -> Result<Looked, LibraryError> {
      Looked out;
      if (!candidate.hash) {
        auto h = hash::hash_original(root, candidate.path);
        // An unreadable file is no error here: the absent hash makes the loop count it as failed
        // and go on, whereas a database error ends the pass.
        if (!h) return out;
        candidate.hash = *h;
      }
      out.hash = candidate.hash;
      auto conn = VORNELIC_TRY(lib->pool->acquire());
      out.match = VORNELIC_TRY(find_by_hash(*conn, *candidate.hash));
      if (out.match)
        out.old_present =
            by_path.contains(out.match->original_path) || present_outside_scopes(root, out.match->original_path,
                                                                                 pass->run.scopes);
      return out;
    };
    auto looking = runtime::run_blocking(std::move(lookup));
    Result<Looked, LibraryError> looked = co_await std::move(looking);
    if (!looked) co_return fail(std::move(looked.error()));
    if (!looked->hash) {
      ++pass->tally.stats.failed;
    } else if (!looked->match) {
      auto indexing = index_new_file(in_place_item(root, candidate.path, *looked->hash), lib, import_ctx, pass->tally);
      co_await std::move(indexing);
    } else {
      const HashMatch match = *looked->match;
      const bool old_present = looked->old_present;
      auto settle = [&]() { return settle_hash_match(*lib, match, candidate.path, old_present, pass->tally); };
      auto settling = runtime::run_blocking(std::move(settle));
      Result<void, LibraryError> settled = co_await std::move(settling);
      if (!settled) co_return fail(std::move(settled.error()));
    }
    send(pass->run, SyncScanEvent{SyncScanEvent::Kind::Progress, 0, number});
  }

  // A cancelled pass marks nothing missing, because a candidate it did not reach may be the very
  // file that left a path in `gone`.
  if (compute::is_cancelled(pass->run.cancel)) {
    pass->tally.stats.cancelled = true;
    co_return pass->tally.stats;
  }
  // Probed again because the share may have gone away since the listing was made. The pass then
  // ends as cancelled and not with an error, and the rows already settled stay so.
  auto probing = runtime::run_blocking([lib] { return library::share_link::probe(*lib); });
  const bool answers = co_await std::move(probing);
  if (!answers) {
    // A share that stopped answering must never turn the catalog missing.
    pass->tally.stats.cancelled = true;
    co_return pass->tally.stats;
  }
  auto mark = [&]() -> Result<void, LibraryError> {
    // Read once, so that all rows marked by this pass carry the same time.
    const std::int64_t now = now_ms();
    auto conn = VORNELIC_TRY(lib->pool->acquire());
    // The condition on missing_since keeps an earlier mark that was set after `rows` was read.
    auto st = VORNELIC_TRY(conn->prepare("UPDATE assets SET missing_since = ?1 WHERE id = ?2 AND missing_since IS NULL"));
    for (const std::string& path : diff.gone) {
      const auto row = rows.find(path);
      // Marking goes by the id loaded at the start, so a new row made at the same path for
      // replaced content is not hit.
      if (row == rows.end() || row->second.missing_since || pass->tally.touched.contains(row->second.id)) continue;
      st.reset();
      st.bind(1, now).bind(2, row->second.id);
      VORNELIC_TRY(st.step());
      ++pass->tally.stats.marked_missing;
    }
    return {};
  };
  auto marking = runtime::run_blocking(std::move(mark));
  Result<void, LibraryError> marked = co_await std::move(marking);
  if (!marked) co_return fail(std::move(marked.error()));
  co_return pass->tally.stats;
}

asio::awaitable<Result<ReconcileStats, LibraryError>> reconcile_tree(ReconcileContext context, ReconcileRun run) {
  auto lib = context.library;
  auto probing = runtime::run_blocking([lib] { return library::share_link::probe(*lib); });
  const bool answers = co_await std::move(probing);
  // A share that does not answer could list as empty, and every row would then look gone, so the
  // pass ends before anything is read.
  if (!answers) co_return fail(LibraryError::share_unreachable(lib->root));
  send(run, SyncScanEvent{SyncScanEvent::Kind::Scanning});

  // The queued paths as they stood at the start. Only these are cleared after the walk; a path
  // queued later stays for another pass.
  struct Loaded {
    std::vector<std::string> added;
    std::vector<oplog::RemovedPathRow> removed;
    KnownRows rows;
  };
  auto load = [lib]() -> Result<Loaded, LibraryError> {
    Loaded out;
    auto conn = VORNELIC_TRY(lib->pool->acquire());
    auto st = VORNELIC_TRY(conn->prepare("SELECT path FROM sync_added_paths ORDER BY queued_ms, path"));
    for (;;) {
      const bool more = VORNELIC_TRY(st.step());
      if (!more) break;
      out.added.push_back(st.column_text(0));
    }
    out.removed = VORNELIC_TRY(oplog::store::removed_paths(*conn));
    out.rows = VORNELIC_TRY(load_known_rows(*conn));
    return out;
  };
  // Set before the walk begins, so the recorded time is never later than the reading of a folder.
  lib->sync.tree_walk_started_ms.store(now_ms());
  // The catalog read and the walk touch nothing of each other's: side by side.
  auto both = runtime::run_blocking(std::move(load)) &&
              runtime::run_blocking([root = lib->root] { return list_tree(root, root); });
  auto [loaded, listing] = co_await std::move(both);
  if (!loaded) co_return fail(std::move(loaded.error()));
  for (const fs::path& skipped : listing.not_utf8)
    log::warn(kTarget, "[import] left out a file whose name is not UTF-8: " + library::display_path(skipped));

  auto diffing = apply_tree_diff(std::move(listing.entries), std::move(loaded->rows), context, run);
  Result<ReconcileStats, LibraryError> stats = co_await std::move(diffing);
  if (!stats) co_return stats;
  // After a cancelled pass the queued paths are kept, so that a later walk can settle them.
  if (!stats->cancelled) {
    // The walk looked at every file: the paths other devices named are done,
    // and what they removed is settled once the files are gone here too.
    auto settle = [lib, context, &loaded, &stats]() -> Result<void, LibraryError> {
      auto conn = VORNELIC_TRY(lib->pool->acquire());
      for (const std::string& path : loaded->added) VORNELIC_TRY(oplog::store::remove_added_path(*conn, path));
      // Only visible paths are checked on disk, but once that is settled all the loaded entries
      // are dropped below.
      std::vector<oplog::RemovedPathRow> visible;
      for (const oplog::RemovedPathRow& row : loaded->removed)
        if (library::share_status::is_visible_path(row.path)) visible.push_back(row);
      // The total may already hold removals, so only the difference is published: 3 before and 5
      // after add 2.
      const std::uint64_t removed_before = stats->removed_rows;
      const auto gone = reconcile_paths::gone_removed_paths(lib->root, visible);
      const bool answered = VORNELIC_TRY(reconcile_paths::settle_removed_paths(context, gone, *stats));
      // Without an answer the removal entries stay for another pass. This is not an error, and the
      // report still goes out.
      if (!answered) return {};
      for (const oplog::RemovedPathRow& row : loaded->removed)
        VORNELIC_TRY(oplog::store::remove_removed_path(*conn, row.path));
      lib->sync.remote_changes.fetch_add(stats->removed_rows - removed_before);
      return {};
    };
    auto settling = runtime::run_blocking(std::move(settle));
    Result<void, LibraryError> settled = co_await std::move(settling);
    if (!settled) co_return fail(std::move(settled.error()));
  }
  // Sent for a cancelled pass too, whose report says so. A pass that fails returns its error
  // without this event.
  send(run, SyncScanEvent{SyncScanEvent::Kind::Finished, 0, 0, *stats});
  co_return stats;
}

}  // namespace vornelic::import::reconcile

namespace vornelic::import::reconcile {

// Without scopes this is the whole-tree pass. With them only the named folders are read and
// listed, and the queues of added and removed paths are left alone, since only the full walk looks
// at every file. An empty list of scopes finds nothing to do and still reports its end.
asio::awaitable<Result<ReconcileStats, LibraryError>> reconcile_scopes(ReconcileContext context, ReconcileRun run) {
  if (!run.scopes) {
    auto whole = reconcile_tree(std::move(context), std::move(run));
    Result<ReconcileStats, LibraryError> stats = co_await std::move(whole);
    co_return stats;
  }
  auto lib = context.library;
  auto probing = runtime::run_blocking([lib] { return library::share_link::probe(*lib); });
  const bool answers = co_await std::move(probing);
  if (!answers) co_return fail(LibraryError::share_unreachable(lib->root));
  send(run, SyncScanEvent{SyncScanEvent::Kind::Scanning});

  // The rows are read before the folders are listed. A file indexed in between is listed without a
  // row, but the lookup by hash then finds its new row at a listed path and leaves it as it is.
  auto load = [lib, scopes = *run.scopes]() -> Result<std::pair<KnownRows, TreeListing>, LibraryError> {
    auto conn = VORNELIC_TRY(lib->pool->acquire());
    KnownRows rows = VORNELIC_TRY(load_scope_rows(*conn, scopes));
    return std::pair{std::move(rows), list_scopes(lib->root, scopes)};
  };
  auto loading = runtime::run_blocking(std::move(load));
  Result<std::pair<KnownRows, TreeListing>, LibraryError> loaded = co_await std::move(loading);
  if (!loaded) co_return fail(std::move(loaded.error()));
  for (const fs::path& skipped : loaded->second.not_utf8)
    log::warn(kTarget, "[import] left out a file whose name is not UTF-8: " + library::display_path(skipped));
  // `run` is passed with its scopes, which present_outside_scopes needs to tell a path that is
  // gone from one this pass did not list.
  auto diffing = apply_tree_diff(std::move(loaded->second.entries), std::move(loaded->first), context, run);
  Result<ReconcileStats, LibraryError> stats = co_await std::move(diffing);
  if (!stats) co_return stats;
  send(run, SyncScanEvent{SyncScanEvent::Kind::Finished, 0, 0, *stats});
  co_return stats;
}

}  // namespace vornelic::import::reconcile
