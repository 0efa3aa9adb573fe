/*
 * Writes manual albums as journalled ops rather than by updating the album tables directly. The
 * two writing calls share one pattern: take a connection, open an immediate transaction, read the
 * state that new values depend on, record the ops on the same connection, and commit last. Any
 * failure returns before the commit. The lookup runs on the caller's connection and opens no
 * transaction itself.
 */
#include "core/albums/manual_write.h"

#include <set>

#include "core/albums/manual.h"
#include "core/library/db/transaction.h"
#include "core/oplog/op.h"

namespace vornelic::albums::manual {
namespace {

using library::LibraryError;
namespace db = library::db;

}  // namespace

Result<std::optional<Uuid>, LibraryError> find_named_album(db::Connection& conn, std::string_view name) {
  auto st = VORNELIC_TRY(conn.prepare("SELECT a.id FROM albums a WHERE a.name = ?1 AND a.kind = 'manual' AND a.deleted = 0 LIMIT 1"));
  st.bind(1, name);
  if (!VORNELIC_TRY(st.step())) return std::optional<Uuid>{};
  auto id = Uuid::parse(st.column_text(0));
  // An unreadable id is an error, not an empty result, so a caller can tell a damaged row from a
  // missing album.
  if (!id) return fail(LibraryError::database("stored album id is not a UUID"));
  return std::optional<Uuid>{*id};
}

Result<Uuid, LibraryError> create_album(db::Pool& pool, const oplog::StampContext& stamp, const std::string& name,
                                        std::int64_t created_at) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(db::Transaction::immediate(*conn));
  const Uuid id = Uuid::new_v4();
  const auto entity = oplog::EntityKey::album(id);
  // Read under the write lock taken above, so two writers on this database cannot both see 7 as
  // the largest order and both take 8.
  const std::int64_t order = VORNELIC_TRY(next_sort_order(*conn));
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp, entity, oplog::OpValue::album_name(name)));
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp, entity, oplog::OpValue::album_created_at(created_at)));
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp, entity, oplog::OpValue::album_sort_order(order)));
  VORNELIC_TRY_VOID(tx.commit());
  return id;
}

Result<std::size_t, LibraryError> add_assets(db::Pool& pool, const oplog::StampContext& stamp, const Uuid& album_id,
                                             const std::vector<Uuid>& asset_ids) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto tx = VORNELIC_TRY(db::Transaction::immediate(*conn));
  const std::string album = album_id.to_string();
  // Stays empty when the album has no present member; the first key is then made without a left
  // neighbour.
  std::optional<std::string> last;
  {
    auto st = VORNELIC_TRY(conn->prepare(
        "SELECT position FROM album_members WHERE album_id = ?1 AND present = 1 ORDER BY position DESC LIMIT 1"));
    st.bind(1, album);
    if (VORNELIC_TRY(st.step())) last = st.column_text(0);
  }
  std::set<std::vector<std::uint8_t>> seen;
  std::size_t added = 0;
  for (const auto& asset_id : asset_ids) {
    std::vector<std::uint8_t> hash_bytes;
    {
      auto st = VORNELIC_TRY(conn->prepare("SELECT original_hash FROM assets WHERE id = ?1"));
      st.bind(1, asset_id.to_string());
      if (!VORNELIC_TRY(st.step())) continue;
      hash_bytes = st.column_blob(0);
    }
    // Membership goes by content hash, so two ids with the same bytes add one member: hashes A, B,
    // A count as 2. A length other than 32 would not fit the hash type.
    if (hash_bytes.size() != 32 || !seen.insert(hash_bytes).second) continue;
    {
      auto st = VORNELIC_TRY(conn->prepare(
          "SELECT 1 FROM album_members WHERE album_id = ?1 AND asset_hash = ?2 AND present = 1"));
      // A row with present = 0 does not match, so a member taken out earlier can be added again,
      // at the end.
      st.bind(1, album).bind_blob(2, hash_bytes);
      if (VORNELIC_TRY(st.step())) continue;
    }
    hash::ContentHash hash;
    std::copy(hash_bytes.begin(), hash_bytes.end(), hash.bytes.begin());
    const auto entity = oplog::EntityKey::member(album_id, hash);
    std::string position = position_between(last, std::nullopt, stamp.device.bytes);
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp, entity, oplog::OpValue::member_present(true)));
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp, entity, oplog::OpValue::member_position(position)));
    // The new key becomes the left neighbour of the next asset, which keeps list order.
    last = std::move(position);
    ++added;
  }
  VORNELIC_TRY_VOID(tx.commit());
  return added;
}

}  // namespace vornelic::albums::manual
