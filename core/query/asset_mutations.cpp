#include "core/query/asset_mutations.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/hash/content_hash.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/journal.h"
#include "core/util/confined.h"
#include "core/util/panic.h"
#include "core/util/unique_fd.h"

namespace vornelic::query::asset_mutations {

using library::LibraryError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornelic_core::query::asset_mutations";


struct Doomed {
  std::string original_path;
  std::optional<hash::ContentHash> hash;
  std::vector<std::int64_t> thumb_sizes;
};

Result<std::optional<Doomed>, LibraryError> look_up(library::db::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT original_path, original_hash FROM assets WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Doomed>();
  Doomed doomed{st->column_text(0), std::nullopt, {}};
  auto blob = st->column_blob(1);
  if (blob.size() == 32) {
    hash::ContentHash h;
    std::copy(blob.begin(), blob.end(), h.bytes.begin());
    doomed.hash = h;
  }
  auto thumbs = conn.prepare("SELECT size FROM thumbs WHERE asset_id = ?1");
  if (!thumbs) return fail(thumbs.error());
  thumbs->bind(1, id);
  for (;;) {
    auto t = thumbs->step();
    if (!t) return fail(t.error());
    if (!*t) break;
    doomed.thumb_sizes.push_back(thumbs->column_int64(0));
  }
  return std::optional<Doomed>(std::move(doomed));
}

// Unlinks `relative` beneath the root without following links; gone already is fine.
Result<void, IoError> remove_if_there(const fs::path& root, const std::string& relative) {
  auto removed = util::remove_beneath(root, relative);
  if (!removed && removed.error().is_not_found()) return {};
  return removed;
}

Result<void, LibraryError> delete_rows(library::Library& library, library::db::Connection& conn,
                                       const std::string& id, const Doomed& doomed) {
  auto tx = library::db::Transaction::immediate(conn);
  if (!tx) return fail(tx.error());
  const char* statements[] = {
      // The index is contentless: its tokens go out with the values last indexed.
      "INSERT INTO assets_fts (assets_fts, rowid, filename, place, exif_text, person_names, ocr_text, tag_text) "
      "SELECT 'delete', fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text "
      "FROM assets_fts_map WHERE asset_id = ?1",
      "DELETE FROM assets_fts_map WHERE asset_id = ?1",
      "DELETE FROM exif WHERE asset_id = ?1",
      "DELETE FROM assets WHERE id = ?1",
  };
  for (const char* sql : statements) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    VORNELIC_TRY_VOID(st->bind(1, id).run());
  }
  // Other devices learn of the removal from the op; the rows went above.
  if (doomed.hash)
    VORNELIC_TRY_VOID(oplog::journal::record_ops(conn, oplog::StampContext{*library.clock, library.op_device},
                                                 oplog::EntityKey::asset(*doomed.hash),
                                                 oplog::OpValue::file_removed(doomed.original_path)));
  VORNELIC_TRY_VOID(tx->commit());
  return {};
}

}  // namespace

Result<std::uint64_t, LibraryError> purge(library::Library& library, const std::vector<Uuid>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  std::uint64_t purged = 0;
  for (const Uuid& uuid : ids) {
    const std::string id = uuid.to_string();
    auto doomed = VORNELIC_TRY(look_up(**conn, id));
    if (!doomed) continue;
    if (auto r = remove_if_there(library.root, doomed->original_path); !r)
      return fail(LibraryError::io(library::paths::resolve_library_path(library.root, doomed->original_path),
                                   r.error()));
    VORNELIC_TRY_VOID(delete_rows(library, **conn, id, *doomed));
    ++purged;
    if (!doomed->hash) continue;
    for (std::int64_t size : doomed->thumb_sizes) {
      if (size < 0 || size > UINT32_MAX) continue;
      const fs::path thumb = library::thumbnail_path(library.root, *doomed->hash, static_cast<std::uint32_t>(size));
      auto relative = library::library_relative_path(library.root, thumb);
      if (!relative) VORNELIC_PANIC("thumbnails are always under the library root");
      if (auto r = remove_if_there(library.root, *relative); !r)
        log::warn(kTarget, "could not remove a thumbnail", {{"path", thumb.string()}, {"error", r.error().display()}});
    }
  }
  return purged;
}

}  // namespace vornelic::query::asset_mutations
