#pragma once
// Bringing the catalog in line with the library folder: untouched files are
// only counted, moved files keep their asset, copies of present assets stay out,
// trashed content that turns up again comes back, unknown files are imported in
// place, vanished files are marked missing and files coming back are unmarked
// once they are shown to be the same file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/compute/cancel_flag.h"
#include "core/hash/content_hash.h"
#include "core/import/context.h"
#include "core/library/error.h"
#include "core/library/library.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/result.h"

namespace vornelic::import::reconcile {

struct ReconcileStats {
  std::uint64_t new_indexed = 0;
  std::uint64_t repointed = 0;
  std::uint64_t marked_missing = 0;
  std::uint64_t cleared_missing = 0;
  std::uint64_t restored = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t failed = 0;
  std::uint64_t removed_rows = 0;
  bool cancelled = false;

  bool operator==(const ReconcileStats&) const = default;
};
// One object, keys in the order of the fields above.
nlohmann::ordered_json to_json(const ReconcileStats& stats);

// One regular file of the library folder.
struct DiskEntry {
  std::string path{};  // library-relative, "/"-separated
  std::optional<std::int64_t> file_mtime_ms{};
  std::optional<std::int64_t> size_bytes{};

  bool operator==(const DiskEntry&) const = default;
};

// A folder of a folder-scoped pass ("" = the root).
struct FolderScope {
  std::string prefix{};
  bool recursive = true;
};

// One catalog row as a pass sees it.
struct KnownAssetRow {
  std::string id{};
  std::string original_path{};
  std::vector<std::uint8_t> original_hash{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> file_mtime_ms{};
  std::optional<std::int64_t> missing_since{};
  bool trashed = false;
  std::optional<std::int64_t> imported_at{};
};
// By original_path. Where several rows share a path the one kept is the live,
// present row, then the most recently imported, then the highest id, so which
// row stands for a path never depends on the order SQLite happens to return.
using KnownRows = std::unordered_map<std::string, KnownAssetRow>;


struct SyncScanEvent {
  enum class Kind { Scanning, Started, Progress, Finished };
  Kind kind = Kind::Scanning;
  std::uint64_t candidates = 0;  // Started
  std::uint64_t processed = 0;   // Progress
  ReconcileStats report{};       // Finished
};
// {"type":"scanning"}, {"type":"started","candidates":n}, {"type":"progress","processed":n},
// {"type":"finished","report":{...}}.
nlohmann::ordered_json to_json(const SyncScanEvent& event);
using EventSink = std::function<void(const SyncScanEvent&)>;

struct ReconcileContext {
  std::shared_ptr<library::Library> library{};
  std::shared_ptr<const thumb_cache::DecoderRegistry> decoders{};
};

struct ReconcileRun {
  EventSink events{};  // may be empty
  compute::CancelFlag cancel{};
  std::optional<std::vector<FolderScope>> scopes{};  // none: the whole tree
  std::int32_t importer_offset_minutes = 0;
};

// What the walk found: the entries in walk order, and the files left out
// because their path below the root is not UTF-8 (the catalog keeps paths as
// text, so such a file could never be found again by its row).
struct TreeListing {
  std::vector<DiskEntry> entries{};
  std::vector<std::filesystem::path> not_utf8{};
};

// Every regular file below `folder` (the root, or a folder inside it), depth
// first in sorted order, never through a symbolic link; hidden and ignored
// names are left out.
TreeListing list_tree(const std::filesystem::path& root, const std::filesystem::path& folder);

// The entry of one file (size and time following links); none outside the root.
std::optional<DiskEntry> disk_entry(const std::filesystem::path& root, const std::filesystem::path& path);

[[nodiscard]] Result<KnownRows, library::LibraryError> load_known_rows(library::db::Connection& conn);
// The rows of the scopes' folders only (a flat scope: the rows directly in it).
[[nodiscard]] Result<KnownRows, library::LibraryError> load_scope_rows(library::db::Connection& conn,
                                                                      const std::vector<FolderScope>& scopes);

struct HashMatch {
  std::string id{};
  std::string original_path{};
  std::optional<std::int64_t> missing_since{};
  bool trashed = false;
};
[[nodiscard]] Result<std::optional<HashMatch>, library::LibraryError> find_by_hash(library::db::Connection& conn,
                                                                                    const hash::ContentHash& hash);

// Moves the asset's row to `new_path` (file name, time and size with it, no
// longer missing) and renames it in the search index, in one transaction.
[[nodiscard]] Result<void, library::LibraryError> repoint_asset(library::Library& library, const std::string& id,
                                                                const std::string& new_path);

// What one pass has changed so far; shared by the tree, folder and named-path passes.
struct PassTally {
  ReconcileStats stats{};
  std::unordered_set<std::string> touched{};  // asset ids already settled in this pass
};

// The import context of a pass: files found in place are not journaled.
std::shared_ptr<ImportContext> pass_import_context(const ReconcileContext& context, std::int32_t importer_offset_minutes);

// A file found in the library that no row knows, to be indexed where it lies;
// without an EXIF time it takes noon UTC of the date its folder's name begins with.
ImportItem in_place_item(const std::filesystem::path& root, const std::string& path, const hash::ContentHash& hash);

// Imports the file in place and counts the outcome (a per-file failure is
// logged and counted, never the pass's error).
asio::awaitable<void> index_new_file(ImportItem item, std::shared_ptr<library::Library> library,
                                     std::shared_ptr<ImportContext> import_context, PassTally& tally);

// A file at `new_path` holding the content of an existing row: a trashed asset
// comes back and moves there, a missing or moved one moves there, a copy of a
// present one changes nothing. Blocking.
[[nodiscard]] Result<void, library::LibraryError> settle_hash_match(library::Library& library, const HashMatch& match,
                                                                    const std::string& new_path, bool old_present,
                                                                    PassTally& tally);

// Compares the entries with the rows and updates the catalog. Sends Started and
// one Progress per candidate.
asio::awaitable<Result<ReconcileStats, library::LibraryError>> apply_tree_diff(std::vector<DiskEntry> entries,
                                                                               KnownRows rows, ReconcileContext context,
                                                                               ReconcileRun run);

// The whole-tree pass: Scanning, the diff, Finished. Fails with ShareUnreachable
// when the library folder does not answer at the start.
asio::awaitable<Result<ReconcileStats, library::LibraryError>> reconcile_tree(ReconcileContext context,
                                                                              ReconcileRun run);

// The files of the scopes only: a recursive scope lists its whole subtree, a
// flat one the files directly inside it; each file once, in scope order.
TreeListing list_scopes(const std::filesystem::path& root, const std::vector<FolderScope>& scopes);
// Whether the path lies inside one of the scopes as they list it.
bool in_scope(const std::string& path, const std::vector<FolderScope>& scopes);

// The pass over the run's scopes (the whole tree when it has none): Scanning,
// the diff of those folders' files against their rows, Finished. The queues of
// paths other devices named are left to the whole-tree pass.
asio::awaitable<Result<ReconcileStats, library::LibraryError>> reconcile_scopes(ReconcileContext context,
                                                                                ReconcileRun run);

}  // namespace vornelic::import::reconcile
