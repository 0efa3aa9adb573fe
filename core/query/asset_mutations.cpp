/*
 * Changes the user state of assets and removes them for good. Favorite, trash and restore go
 * through one helper that hands a field change to the operation journal. Purge works on the
 * library directly: it collects the paths of each asset, removes the originals, deletes the rows
 * and records the removals in one transaction, and clears the derived files last. That order
 * matters, because the paths come from rows that the transaction deletes.
 */
#include "core/query/asset_mutations.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/share_status.h"
#include "core/observability/log.h"
#include "core/oplog/journal.h"
#include "core/query/content_hash.h"
#include "core/search/fts_writer.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::query::asset_mutations {

using library::LibraryError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornelic_core::query::asset_mutations";

// Applies one value to a set of assets under a single timestamp. Repeated ids are dropped first,
// so each asset is named once in the change; the 0 is a placeholder for the time filled in below.
Result<void, LibraryError> journal_field(library::Library& library, const std::vector<Uuid>& ids,
                                         oplog::OpValue value) {
  oplog::AssetFieldChange change{std::move(value), distinct(ids), 0};
  const std::uint64_t now = library.clock->now_ms();
  // The clock is unsigned and the field signed: a reading above INT64_MAX is capped, as a plain
  // cast would turn it negative.
  change.at_ms = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
  return oplog::journal::record_asset_ops(*library.pool, oplog::StampContext{*library.clock, library.op_device},
                                          change);
}

// Relative form of a path the library's path rules made under the root.
std::optional<std::string> relative_to_root(const fs::path& root, const fs::path& path) {
  auto r = library::library_relative_path(root, path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// What purge must remember about an asset once its rows are gone. Without a hash there are no
// derived files to look for and no removal to journal.
struct Doomed {
  std::string id;
  std::string original;
  std::vector<std::string> files;  // the rest, library-relative, in collection order
  std::optional<hash::ContentHash> hash;
};

// None when the asset has no row.
Result<std::optional<Doomed>, LibraryError> collect(library::Library& library, library::db::Connection& conn,
                                                    const Uuid& uuid) {
  auto file = VORNELIC_TRY(content_hash::file_of_asset(conn, library.root, uuid));
  if (!file) return std::optional<Doomed>();
  Doomed doomed{uuid.to_string(), std::move(file->stored_path), {}, file->hash};
  auto thumbs = conn.prepare("SELECT path, size FROM thumbs WHERE asset_id = ?1");
  if (!thumbs) return fail(thumbs.error());
  thumbs->bind(1, doomed.id);
  for (;;) {
    auto t = thumbs->step();
    if (!t) return fail(t.error());
    if (!*t) break;
    doomed.files.push_back(thumbs->column_text(0));
    // The file the row stands for by the naming rule, should its stored path differ.
    const std::int64_t size = thumbs->column_int64(1);
    // A size of -1 would wrap to 4294967295 in the cast, so only sizes that fit 32 bits yield a
    // derived name. It is added only when it differs from the stored path just pushed, which keeps
    // the usual case to one entry per row.
    if (doomed.hash && size >= 0 && size <= UINT32_MAX)
      if (auto r = relative_to_root(library.root,
                                    library::thumbnail_path(library.root, *doomed.hash, static_cast<std::uint32_t>(size))))
        if (*r != doomed.files.back()) doomed.files.push_back(std::move(*r));
  }
  if (doomed.hash)
    for (auto& file : derived_files(library.root, *doomed.hash)) doomed.files.push_back(std::move(file));
  return std::optional<Doomed>(std::move(doomed));
}

}  // namespace

// Keeps the first occurrence of each id in the order given: b, a, b becomes b, a. The set only
// answers whether an id was seen, since its own order would be sorted.
std::vector<Uuid> distinct(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  out.reserve(ids.size());
  std::set<Uuid> seen;
  for (const Uuid& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

Result<void, LibraryError> set_favorite(library::Library& library, const Uuid& id, bool favorite) {
  return journal_field(library, {id}, oplog::OpValue::favorite(favorite));
}

Result<void, LibraryError> soft_delete(library::Library& library, const std::vector<Uuid>& ids,
                                       std::int64_t deleted_at_ms) {
  return journal_field(library, ids, oplog::OpValue::deleted_at(deleted_at_ms));
}

// Writes the same field as soft_delete, with no value in place of a time.
Result<void, LibraryError> restore(library::Library& library, const std::vector<Uuid>& ids) {
  return journal_field(library, ids, oplog::OpValue::deleted_at(std::nullopt));
}

// The proxy and mask paths are listed whether or not the files exist, which remove_files
// tolerates. Face crops are found by listing their folder, because their names also depend on face
// ids; the empty id here only yields a path whose parent is that folder.
std::vector<std::string> derived_files(const fs::path& root, const hash::ContentHash& hash) {
  std::vector<std::string> out;
  for (const fs::path& p : {library::proxy_path(root, hash), library::mask_path(root, hash)})
    if (auto r = relative_to_root(root, p)) out.push_back(std::move(*r));
  const fs::path crops = library::face_crop_path(root, hash, Uuid{}).parent_path();
  // The dot closes the hash: with a shortened hash, "ab12." matches "ab12.x" but not "ab123.x".
  const std::string prefix = hash.to_hex() + ".";
  std::error_code ec;
  std::vector<fs::path> found;
  // The error_code forms do not throw for a missing or unreadable folder: the loop ends and
  // whatever was found so far is used.
  for (fs::directory_iterator it(crops, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  for (const fs::path& p : found)
    if (auto r = relative_to_root(root, p)) out.push_back(std::move(*r));
  return out;
}

// Best effort: a file already gone is fine, and other failures are logged without stopping the
// rest. Purge calls this after its commit, when an error could no longer bring the rows back.
void remove_files(const fs::path& root, const std::vector<std::string>& relative_paths) {
  for (const std::string& rel : relative_paths) {
    auto removed = util::remove_beneath(root, rel);
    if (removed || removed.error().is_not_found()) continue;
    const std::string shown = library::display_path(library::paths::resolve_library_path(root, rel));
    log::warn(kTarget, "[purge] failed to remove " + shown + ": " + removed.error().display(),
              {{"error", removed.error().display()}});
  }
}

// Opens no transaction of its own. The caller must hold one on `tx`, otherwise a failure halfway
// would leave the earlier deletes in place.
Result<void, LibraryError> purge_rows(library::db::Connection& tx, std::string_view id) {
  VORNELIC_TRY_VOID(search::fts_writer::remove_document(tx, id));
  const char* statements[] = {
      "DELETE FROM exif WHERE asset_id = ?1",
      // Faces have no foreign key to their asset; left behind they would show in
      // the people views without a photo. Their embeddings cascade.
      "DELETE FROM faces WHERE asset_id = ?1",
      "DELETE FROM assets WHERE id = ?1",
  };
  for (const char* sql : statements) {
    auto st = tx.prepare(sql);
    if (!st) return fail(st.error());
    VORNELIC_TRY_VOID(st->bind(1, id).run());
  }
  return {};
}

Result<std::uint64_t, LibraryError> purge(library::Library& library, const std::vector<Uuid>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  std::vector<Doomed> doomed;
  // Everything is collected before the first removal, so a catalog error here returns with nothing
  // touched. Ids without a row are skipped silently.
  for (const Uuid& uuid : distinct(ids))
    if (auto d = VORNELIC_TRY(collect(library, **conn, uuid))) doomed.push_back(std::move(*d));

  // Originals go first: an asset whose original cannot be removed keeps its row,
  // since a file without a row would come back at the next reconcile. The first
  // such failure is the outcome once the others are purged.
  std::optional<LibraryError> kept;
  std::erase_if(doomed, [&](const Doomed& d) {
    auto removed = util::remove_beneath(library.root, d.original);
    // A missing original counts as removed, so a purge repeated after its transaction failed can
    // still delete the rows.
    if (removed || removed.error().is_not_found()) return false;
    if (!kept) kept = LibraryError::io(library::paths::resolve_library_path(library.root, d.original), removed.error());
    return true;
  });
  if (!doomed.empty()) {
    // The row deletes and the journal entries share this connection and its transaction, and each
    // early return below comes before the commit, so neither is committed without the other.
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) return fail(tx.error());
    for (const Doomed& d : doomed) VORNELIC_TRY_VOID(purge_rows(**conn, d.id));
    const oplog::StampContext ctx{*library.clock, library.op_device};
    // An entry needs the content hash as its key, so an asset without one is purged without a
    // journal entry, as is one whose path is not visible.
    for (const Doomed& d : doomed)
      if (d.hash && library::share_status::is_visible_path(d.original))
        VORNELIC_TRY_VOID(oplog::journal::record_ops(**conn, ctx, oplog::EntityKey::asset(*d.hash),
                                                     oplog::OpValue::file_removed(d.original)));
    VORNELIC_TRY_VOID(tx->commit());
    // Runs only after the commit: had it failed, the rows would remain and their thumbnails and
    // other derived files would still be needed.
    for (const Doomed& d : doomed) remove_files(library.root, d.files);
  }
  // With three assets of which one original cannot be removed, two are purged and the caller still
  // gets the error of the third instead of a count.
  if (kept) return fail(*kept);
  // Counts assets that had a row, not ids passed in: a, a and an unknown id give 1.
  return static_cast<std::uint64_t>(doomed.size());
}

}  // namespace vornelic::query::asset_mutations
