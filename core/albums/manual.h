#pragma once
// Manual albums: the album record as the interface sees it, the core operations
// that create, change and fill albums (every change journalled as ops, applied
// through the op log's gate like a peer's), and the member position keys this
// device makes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash/content_hash.h"
#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/db/statement.h"
#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::albums::manual {

enum class AlbumKind { manual, smart };

struct AlbumSummary {
  Uuid id;
  std::string name;
  AlbumKind kind = AlbumKind::manual;
  std::optional<Uuid> cover_asset_id;  // the pinned cover's local asset id
  std::int64_t sort_order = 0;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::string> rule_json;
  std::int64_t asset_count = 0;

  // {id, name, kind, cover_asset_id, sort_order, created_at_unix_ms, rule_json, asset_count}
  nlohmann::ordered_json to_json() const;
  bool operator==(const AlbumSummary&) const = default;
};

// The summary columns of `albums a` (cover: the pinned cover only; count: present
// members whose asset this device has, trashed ones included). Clauses follow.
inline constexpr std::string_view kSummarySelect =
    "SELECT a.id AS id, a.name AS name, a.kind AS kind, a.rule_json AS rule_json, a.sort_order AS sort_order,\n"
    "a.created_at AS created_at,\n"
    "(SELECT c.id FROM assets c WHERE c.original_hash = a.cover_asset_hash LIMIT 1) AS cover_asset_id,\n"
    "(SELECT COUNT(*) FROM album_members m JOIN assets s ON s.original_hash = m.asset_hash\n"
    " WHERE m.album_id = a.id AND m.present = 1) AS asset_count\n"
    "FROM albums a";

// One row of kSummarySelect; an id that is no UUID fails (database variant).
[[nodiscard]] Result<AlbumSummary, library::LibraryError> decode_album_row(const library::db::Statement& st);

// The reply of the album-creating commands; consumes the summary.
nlohmann::ordered_json album_summary_json(AlbumSummary&& summary);

// Live albums in list order: sort order, creation time, id text.
[[nodiscard]] Result<std::vector<AlbumSummary>, library::LibraryError> list_albums(library::db::Pool& pool);

// A live manual album named exactly `name` (the first the catalog returns).
[[nodiscard]] Result<std::optional<AlbumSummary>, library::LibraryError> find_manual_album_by_name(
    library::db::Pool& pool, std::string_view name);

// Whether the album has a row that is not a tombstone; in the caller's transaction.
[[nodiscard]] Result<bool, library::LibraryError> album_is_live(library::db::Connection& tx, const Uuid& album_id);

// The asset's content hash when it exists and is a present member of the album.
[[nodiscard]] Result<std::optional<hash::ContentHash>, library::LibraryError> member_is_present(
    library::db::Connection& tx, const Uuid& album_id, const Uuid& asset_id);

// Creates a live album (smart when a rule document is given) after every album
// ever seen, journalling its name, sort order, creation time (and rules). The
// summary is built from the inputs.
[[nodiscard]] Result<AlbumSummary, library::LibraryError> create_album(library::Library& library, std::string name,
                                                                       std::optional<std::string> rule_json,
                                                                       std::int64_t created_at_ms);

// Journals one album field when the album is live; false (nothing journalled) otherwise.
[[nodiscard]] Result<bool, library::LibraryError> update_album(library::Library& library, const Uuid& album_id,
                                                               oplog::OpValue value);

// Appends the listed assets that exist and are not present members, in list
// order, after the album's last key; 0 for an album that is not live. One
// transaction: a failure keeps none of the call's ops.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> add_assets(library::Library& library, const Uuid& album_id,
                                                                      std::span<const Uuid> asset_ids);

// The import's automatic album: the live manual album named `name`, created
// (at created_at_ms) when there is none, then the assets added to it.
struct NamedAlbumFill {
  AlbumSummary album;  // as found, or as created
  bool created = false;
  std::uint64_t added = 0;
};
[[nodiscard]] Result<NamedAlbumFill, library::LibraryError> add_to_album_named(library::Library& library,
                                                                               std::string_view name,
                                                                               std::span<const Uuid> asset_ids,
                                                                               std::int64_t created_at_ms);

// Takes the listed present members out (an id listed twice counts once); ids that
// are no present member are passed over. Nothing checks that the album is live.
[[nodiscard]] Result<std::uint64_t, library::LibraryError> remove_assets(library::Library& library,
                                                                         const Uuid& album_id,
                                                                         std::span<const Uuid> asset_ids);

// The failure of pinning a cover and of moving a member.
class AlbumMemberError {
 public:
  static AlbumMemberError library_failed(library::LibraryError e) { return AlbumMemberError(std::move(e)); }
  static AlbumMemberError not_member(const Uuid& asset_id, const Uuid& album_id) {
    return AlbumMemberError(asset_id, album_id);
  }
  AlbumMemberError(library::LibraryError e) : library_(std::move(e)) {}  // NOLINT: converts for VORNELIC_TRY

  bool is_not_member() const { return !library_; }
  // "library error: <text>" or "asset <id> is not a member of album <id>"
  std::string display() const;

 private:
  AlbumMemberError(const Uuid& asset, const Uuid& album) : asset_(asset), album_(album) {}
  std::optional<library::LibraryError> library_;
  Uuid asset_;
  Uuid album_;
};

// Pins a present member as the album's cover (by its content hash).
[[nodiscard]] Result<void, AlbumMemberError> set_cover(library::Library& library, const Uuid& album_id,
                                                       const Uuid& asset_id);

// Moves a present member to zero-based `position` in the album's order (negative:
// the front; past the end: the end), journalling one new key for it alone. A
// member already there journals nothing.
[[nodiscard]] Result<void, AlbumMemberError> set_position(library::Library& library, const Uuid& album_id,
                                                          const Uuid& asset_id, std::int64_t position);

struct AlbumMeta {
  Uuid id;
  std::int64_t asset_count = 0;
  std::optional<Uuid> cover_asset_id;  // the pinned cover, else the first member this device has

  nlohmann::ordered_json to_json() const;
};

// The count and shown cover of an album; an id without a row gives 0 and none.
[[nodiscard]] Result<AlbumMeta, library::LibraryError> album_meta(library::db::Pool& pool, const Uuid& album_id);

// Now on the wall clock as an album's creation time: Unix ms, 0 before 1970,
// saturating at the signed 64-bit maximum.
std::int64_t created_at_now(const library::Library& library);

// The four characters ('1'..'z') that end every key this device makes, from the
// first four bytes of its id; never '0', so a key ending in them is well formed.
std::string jitter_suffix(const std::array<std::uint8_t, 16>& seed);

// A position key after lhs and before rhs that ends in the seed's suffix, so two
// devices placing between the same neighbours make different keys. seed is this
// device's id in the library, in UUID byte order. Malformed neighbours count as
// absent; an rhs below lhs counts as absent. Neighbours with equal keys (two
// devices placed members at once) get a key directly below them, never after.
std::string position_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs,
                             const std::array<std::uint8_t, 16>& seed);

// The sort order of a new album: one past the largest over every album row,
// tombstones and placeholders included (0 for none), so it sorts after every
// album ever seen. At the signed 64-bit maximum, which a peer or a sort-order
// change can set, it stays at the maximum instead of leaving the integers.
[[nodiscard]] Result<std::int64_t, library::LibraryError> next_sort_order(library::db::Connection& tx);

}  // namespace vornelic::albums::manual
