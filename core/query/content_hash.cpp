/*
 * Looks up assets by id or by content hash with single-row queries on the assets table. The
 * overloads taking a Library borrow a pooled connection for the length of the call, while the one
 * taking a Connection runs on the caller's. A database failure comes back as an error, and an
 * unknown id or hash as a successful empty optional.
 */
#include "core/query/content_hash.h"

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/oplog/store.h"

namespace vornelic::query::content_hash {

Result<std::optional<hash::ContentHash>, library::LibraryError> hash_of_asset(library::Library& library,
                                                                            const Uuid& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  return oplog::store::asset_hash_of(**conn, id);
}

Result<std::optional<std::string>, library::LibraryError> asset_with_hash(library::Library& library,
                                                                          const hash::ContentHash& hash) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  // The query has no state filter, so trashed assets match too. Only the first row is read.
  auto st = (*conn)->prepare("SELECT id FROM assets WHERE original_hash = ?1");
  if (!st) return fail(st.error());
  st->bind_blob(1, hash.bytes);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

Result<std::optional<AssetFile>, library::LibraryError> file_of_asset(library::Library& library, const Uuid& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  return file_of_asset(**conn, library.root, id);
}

Result<std::optional<AssetFile>, library::LibraryError> file_of_asset(library::db::Connection& conn,
                                                                     const std::filesystem::path& root, const Uuid& id) {
  auto st = conn.prepare("SELECT original_path, original_hash FROM assets WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AssetFile>();
  std::string stored = st->column_text(0);
  // Braced initializers run left to right, so the path is resolved from `stored` before the last
  // member moves it away.
  AssetFile file{library::paths::resolve_library_path(root, stored), std::nullopt, std::move(stored)};
  // The type is tested first because SQLite would hand out text as bytes too, and a 32-character
  // text would pass the size check. A value that fails either test leaves the hash empty but still
  // returns the file.
  if (st->column_type(1) == library::db::ColumnType::Blob) {
    const auto bytes = st->column_blob(1);
    if (bytes.size() == hash::ContentHash{}.bytes.size()) {
      hash::ContentHash h{};
      std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
      file.hash = h;
    }
  }
  return std::optional<AssetFile>(std::move(file));
}

}  // namespace vornelic::query::content_hash
