/*
 * Creates, fills, orders and lists albums. A change opens a write transaction with begin_write,
 * checks the current state inside it, journals ops with record_op instead of writing the album
 * tables directly, and commits; any earlier return drops the transaction and rolls back. Order
 * within an album is a text position: add_assets appends behind the largest one, set_position
 * looks up the neighbours of the target place, and both get their key from position_between. That
 * key ends in a suffix taken from the device id, so two devices filling the same gap usually end
 * up with different keys.
 */
#include "core/albums/manual.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/albums/fractional_index.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/oplog/journal.h"
#include "core/oplog/store.h"

namespace vornelic::albums::manual {

namespace fi = fractional_index;
using library::LibraryError;
using library::db::Connection;
using oplog::EntityKey;
using oplog::OpValue;

namespace {

// A key directly below x (well formed), for a member placed between two members
// tied on x: x's last digit lowered by one, then 'z', which sorts just below x,
// so the member lands next to the tied pair, not after later members. None when x
// is the smallest integer.
std::optional<std::string> just_below(std::string_view x) {
  // With no lower bound key_between returns either x's own integer part or the integer before x,
  // and which of the two it is tells whether x has a fraction: "a1V" gives "a1", while "a1" gives
  // "a0".
  const std::string below = fi::key_between(std::nullopt, x);
  // Below the smallest integer comes a proper prefix of it, not well formed.
  if (!fi::is_well_formed(below)) return std::nullopt;
  // Below a key with a fraction comes its integer part, a proper prefix of it.
  const bool has_fraction = below.size() < x.size() && x.starts_with(below);
  // For x "a1" the result is "a0z", above "a0" and still below "a1".
  if (!has_fraction) {
    // An integer key: every key of the integer below it sorts below x.
    return below + "z";
  }
  // A fraction never ends in '0', so its last digit can be lowered.
  std::string out(x);
  // "a1V" becomes "a1Uz". The added 'z' also keeps the key well formed when the lowered digit is
  // '0', as in "a11" becoming "a10z".
  out.back() = fi::DIGITS[static_cast<std::size_t>(fi::digit_value(out.back()) - 1)];
  out.push_back('z');
  return out;
}

}  // namespace

// Four digits from the first four seed bytes, the same for the same seed. The index runs from 1 to
// 61 and never hits '0', so a key with this suffix cannot end in '0' and stays well formed. A byte
// of 130 gives 1 + 130 % 61 = 9, the digit '9'.
std::string jitter_suffix(const std::array<std::uint8_t, 16>& seed) {
  std::string s(4, '0');
  for (std::size_t k = 0; k < 4; ++k) s[k] = fi::DIGITS[1 + seed[k] % 61];
  return s;
}

// Returns a key for the gap plus the suffix. Ties are handled first, then a missing or unusable
// upper bound, and last the real gap, where the suffix itself may overshoot rhs.
std::string position_between(std::optional<std::string_view> lhs, std::optional<std::string_view> rhs,
                             const std::array<std::uint8_t, 16>& seed) {
  const std::string s = jitter_suffix(seed);
  // Malformed bounds are dropped before any comparison, since their byte order says nothing about
  // a place in the album.
  if (lhs && !fi::is_well_formed(*lhs)) lhs.reset();
  const bool rhs_usable = rhs && fi::is_well_formed(*rhs);
  // No key fits between equal neighbours, so the new one goes below both. If they sit on the
  // smallest integer there is nothing below, and the next test places it after lhs.
  if (lhs && rhs_usable && *lhs == *rhs) {
    if (auto below = just_below(*rhs)) return *below + s;
  }
  if (!rhs_usable || (lhs && !(*lhs < *rhs))) return fi::key_between(lhs, std::nullopt) + s;

  std::string k = fi::key_between(lhs, rhs);
  // While k is a prefix of rhs the suffix can carry the candidate past it. With rhs "a1V" and
  // suffix "hhhh", k "a1" gives "a1hhhh", which is too large; the next k is "a1G", and "a1Ghhhh"
  // fits. Once k differs from rhs in some digit, the suffix no longer matters.
  while (true) {
    std::string candidate = k + s;
    if (std::string_view(candidate) < *rhs) return candidate;
    // Only before the smallest integer key is k not well formed; no key ending in
    // s fits there, so place after lhs.
    if (!fi::is_well_formed(k)) return fi::key_between(lhs, std::nullopt) + s;
    // The old k becomes the lower bound, so the search moves towards rhs and stays above lhs.
    k = fi::key_between(k, rhs);
  }
}

// Deleted albums count too, as the query does not filter them. The caller must hold the write
// transaction until the number is recorded, or two albums could get the same one.
Result<std::int64_t, library::LibraryError> next_sort_order(library::db::Connection& tx) {
  // The addition is done here: SQLite's integer overflow turns the sum into a float.
  auto st = VORNELIC_TRY(tx.prepare("SELECT MAX(sort_order) FROM albums"));
  VORNELIC_TRY(st.step());
  const std::optional<std::int64_t> largest = st.column_opt_int64(0);
  // MAX over an empty table is NULL, so the first album gets 0.
  if (!largest) return 0;
  // At the largest integer the number is reused instead of overflowing; list_albums then separates
  // the tied albums by creation time and id.
  if (*largest == std::numeric_limits<std::int64_t>::max()) return *largest;
  return *largest + 1;
}

namespace {

oplog::StampContext stamp(const library::Library& library) { return {*library.clock, library.op_device}; }

// A pooled connection in a write transaction; dropped uncommitted, it rolls back
// before the connection goes back to the pool.
struct Write {
  // Members are destroyed in reverse order of declaration, so tx must stay below conn.
  library::db::PooledConnection conn;
  library::db::Transaction tx;

  Connection& operator*() const { return *conn; }
  [[nodiscard]] Result<void, LibraryError> commit() {
    if (auto r = tx.commit(); !r) return fail(r.error());
    return {};
  }
};

// An immediate transaction takes SQLite's write lock at the start, so what a caller checks inside
// it cannot be changed by another writer before its ops are recorded.
Result<Write, LibraryError> begin_write(library::Library& library) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(conn.error());
  auto tx = library::db::Transaction::immediate(**conn);
  if (!tx) return fail(tx.error());
  return Write{*std::move(conn), *std::move(tx)};
}

// NULL and text that is no UUID both give none, so a bad cover id does not make a whole listing
// fail.
std::optional<Uuid> parse_uuid_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Uuid::parse(*text);
}

// One row that fails to decode fails the whole read; no partial list is returned.
Result<std::vector<AlbumSummary>, LibraryError> read_summaries(library::db::Statement& st) {
  std::vector<AlbumSummary> out;
  while (true) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    out.push_back(VORNELIC_TRY(decode_album_row(st)));
  }
  return out;
}

}  // namespace

// Missing optional values are written as null and not left out, and ordered_json keeps the keys in
// the order they are set here.
nlohmann::ordered_json AlbumSummary::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["name"] = name;
  j["kind"] = kind == AlbumKind::smart ? "smart" : "manual";
  j["cover_asset_id"] = cover_asset_id ? nlohmann::ordered_json(cover_asset_id->to_string()) : nullptr;
  j["sort_order"] = sort_order;
  j["created_at_unix_ms"] = created_at_unix_ms;
  j["rule_json"] = rule_json ? nlohmann::ordered_json(*rule_json) : nullptr;
  j["asset_count"] = asset_count;
  return j;
}

nlohmann::ordered_json album_summary_json(AlbumSummary&& summary) {
  const AlbumSummary taken = std::move(summary);
  return taken.to_json();
}

// Columns are looked up by name, so a query may order them freely but must supply every name used
// here. Only an unreadable id is an error among the values; the others fall back to an empty name,
// zero or none.
Result<AlbumSummary, LibraryError> decode_album_row(const library::db::Statement& st) {
  auto col = [&](std::string_view name) -> Result<int, LibraryError> {
    const int i = st.column_index(name);
    // A negative index means the query lacks the column, which is reported instead of being read
    // as an empty value.
    if (i < 0) return fail(LibraryError::database("album row has no column " + std::string(name)));
    return i;
  };
  AlbumSummary s;
  const auto id = Uuid::parse(st.column_text(VORNELIC_TRY(col("id"))));
  if (!id) return fail(LibraryError::database("albums.id is not a UUID"));
  s.id = *id;
  s.name = st.column_opt_text(VORNELIC_TRY(col("name"))).value_or("");
  // NULL or any text other than "smart" counts as manual.
  s.kind = st.column_opt_text(VORNELIC_TRY(col("kind"))) == "smart" ? AlbumKind::smart : AlbumKind::manual;
  s.rule_json = st.column_opt_text(VORNELIC_TRY(col("rule_json")));
  s.sort_order = st.column_opt_int64(VORNELIC_TRY(col("sort_order"))).value_or(0);
  s.created_at_unix_ms = st.column_opt_int64(VORNELIC_TRY(col("created_at"))).value_or(0);
  s.cover_asset_id = parse_uuid_text(st.column_opt_text(VORNELIC_TRY(col("cover_asset_id"))));
  s.asset_count = st.column_opt_int64(VORNELIC_TRY(col("asset_count"))).value_or(0);
  return s;
}

// Creation time and then id break ties in sort_order, so the list has one fixed order even when
// two devices gave their albums the same number.
Result<std::vector<AlbumSummary>, LibraryError> list_albums(library::db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(std::string(kSummarySelect) +
                             "\nWHERE a.deleted = 0\nORDER BY a.sort_order ASC, a.created_at ASC, a.id ASC");
  if (!st) return fail(st.error());
  return read_summaries(*st);
}

// Smart and deleted albums of that name are passed over. If several manual albums share the name,
// the query has no ORDER BY, so which one comes back is not defined.
Result<std::optional<AlbumSummary>, LibraryError> find_manual_album_by_name(library::db::Pool& pool,
                                                                           std::string_view name) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(std::string(kSummarySelect) +
                             " WHERE a.name = ?1 AND a.kind = 'manual' AND a.deleted = 0 LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, name);
  auto found = VORNELIC_TRY(read_summaries(*st));
  if (found.empty()) return std::optional<AlbumSummary>{};
  return std::optional<AlbumSummary>(std::move(found.front()));
}

// EXISTS yields one row in any case, so the column is read without looking at the step's result.
// An unknown album and a deleted one both give false.
Result<bool, LibraryError> album_is_live(Connection& tx, const Uuid& album_id) {
  auto st = VORNELIC_TRY(oplog::prepare(tx, "SELECT EXISTS(SELECT 1 FROM albums WHERE id = ?1 AND deleted = 0)"));
  st.bind(1, album_id.to_string());
  VORNELIC_TRY(oplog::step(st));
  return st.column_int64(0) != 0;
}

// Returns the hash and not just a yes, because member rows and member ops are keyed by content
// hash while callers hold asset ids. None covers both an unknown asset and one that is not in the
// album.
Result<std::optional<hash::ContentHash>, LibraryError> member_is_present(Connection& tx, const Uuid& album_id,
                                                                         const Uuid& asset_id) {
  auto hash = VORNELIC_TRY(oplog::store::asset_hash_of(tx, asset_id));
  if (!hash) return std::optional<hash::ContentHash>{};
  auto st = VORNELIC_TRY(oplog::prepare(
      tx, "SELECT EXISTS(SELECT 1 FROM album_members WHERE album_id = ?1 AND asset_hash = ?2 AND present = 1)"));
  st.bind(1, album_id.to_string()).bind_blob(2, hash->bytes);
  VORNELIC_TRY(oplog::step(st));
  if (st.column_int64(0) == 0) return std::optional<hash::ContentHash>{};
  return hash;
}

// Records one op per field. Kind has no op of its own: the writer of album_rules sets it, so an
// album without rules keeps the manual kind of its placeholder row.
Result<AlbumSummary, LibraryError> create_album(library::Library& library, std::string name,
                                                std::optional<std::string> rule_json, std::int64_t created_at_ms) {
  const Uuid id = Uuid::new_v4();
  auto conn = VORNELIC_TRY(begin_write(library));
  // Read inside the write transaction, so two creations at once cannot take the same number from
  // this database.
  const std::int64_t sort_order = VORNELIC_TRY(next_sort_order(*conn));
  const auto ctx = stamp(library);
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, EntityKey::album(id), OpValue::album_name(name)));
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, EntityKey::album(id), OpValue::album_sort_order(sort_order)));
  VORNELIC_TRY_VOID(
      oplog::journal::record_op(*conn, ctx, EntityKey::album(id), OpValue::album_created_at(created_at_ms)));
  if (rule_json)
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, EntityKey::album(id), OpValue::album_rules(rule_json)));
  VORNELIC_TRY_VOID(conn.commit());
  AlbumSummary s;
  s.id = id;
  s.name = std::move(name);
  s.kind = rule_json ? AlbumKind::smart : AlbumKind::manual;
  s.sort_order = sort_order;
  s.created_at_unix_ms = created_at_ms;
  s.rule_json = std::move(rule_json);
  return s;
}

// Writes one album field. A deleted or unknown album gets no op and the result is false, so a late
// edit does not create a placeholder row for it.
Result<bool, LibraryError> update_album(library::Library& library, const Uuid& album_id, OpValue value) {
  auto conn = VORNELIC_TRY(begin_write(library));
  const bool live = VORNELIC_TRY(album_is_live(*conn, album_id));
  if (live)
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp(library), EntityKey::album(album_id), std::move(value)));
  VORNELIC_TRY_VOID(conn.commit());
  return live;
}

// Appends the assets in the order given and returns how many were really added. Unknown assets are
// skipped, and present members are skipped too and keep their place. An album that is not live
// gives 0.
Result<std::uint64_t, LibraryError> add_assets(library::Library& library, const Uuid& album_id,
                                               std::span<const Uuid> asset_ids) {
  auto conn = VORNELIC_TRY(begin_write(library));
  if (!VORNELIC_TRY(album_is_live(*conn, album_id))) return std::uint64_t{0};
  const std::string album_text = album_id.to_string();
  std::optional<std::string> last;
  {
    // The inner scope ends the statement before any op is recorded. In an album without present
    // members MAX is NULL, last stays empty and the first key is "a0" plus the suffix.
    auto st = VORNELIC_TRY(
        oplog::prepare(*conn, "SELECT MAX(position) FROM album_members WHERE album_id = ?1 AND present = 1"));
    st.bind(1, album_text);
    VORNELIC_TRY(oplog::step(st));
    last = st.column_opt_text(0);
  }
  const auto ctx = stamp(library);
  std::uint64_t added = 0;
  for (const Uuid& asset : asset_ids) {
    auto hash = VORNELIC_TRY(oplog::store::asset_hash_of(*conn, asset));
    if (!hash) continue;
    if (VORNELIC_TRY(member_is_present(*conn, album_id, asset))) continue;
    // Each new key becomes the lower bound for the next, which keeps the given order: with suffix
    // "hhhh" an empty album gets "a0hhhh", then "a1hhhh".
    std::string key = position_between(last, std::nullopt, library.op_device.bytes);
    const EntityKey entity = EntityKey::member(album_id, *hash);
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, entity, OpValue::member_present(true)));
    VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, entity, OpValue::member_position(key)));
    last = std::move(key);
    ++added;
  }
  VORNELIC_TRY_VOID(conn.commit());
  return added;
}

// Creating and filling are separate transactions, each with its own commit, so a new album stays
// in place even when adding the assets fails.
Result<NamedAlbumFill, LibraryError> add_to_album_named(library::Library& library, std::string_view name,
                                                        std::span<const Uuid> asset_ids, std::int64_t created_at_ms) {
  NamedAlbumFill out;
  if (auto found = VORNELIC_TRY(find_manual_album_by_name(*library.pool, name))) {
    out.album = std::move(*found);
  } else {
    out.album = VORNELIC_TRY(create_album(library, std::string(name), std::nullopt, created_at_ms));
    out.created = true;
  }
  out.added = VORNELIC_TRY(add_assets(library, out.album.id, asset_ids));
  return out;
}

// Records only an absence; the stored position is not touched. Assets that are not present members
// get no op and are not counted.
Result<std::uint64_t, LibraryError> remove_assets(library::Library& library, const Uuid& album_id,
                                                  std::span<const Uuid> asset_ids) {
  auto conn = VORNELIC_TRY(begin_write(library));
  const auto ctx = stamp(library);
  std::uint64_t removed = 0;
  for (const Uuid& asset : asset_ids) {
    auto hash = VORNELIC_TRY(member_is_present(*conn, album_id, asset));
    if (!hash) continue;
    VORNELIC_TRY_VOID(
        oplog::journal::record_op(*conn, ctx, EntityKey::member(album_id, *hash), OpValue::member_present(false)));
    ++removed;
  }
  VORNELIC_TRY_VOID(conn.commit());
  return removed;
}

std::string AlbumMemberError::display() const {
  if (library_) return "library error: " + library_->display();
  return "asset " + asset_.to_string() + " is not a member of album " + album_.to_string();
}

// Only a present member can become the cover, and the check shares a transaction with the write.
// Removing that member later does not reset the cover, as remove_assets records nothing about it.
Result<void, AlbumMemberError> set_cover(library::Library& library, const Uuid& album_id, const Uuid& asset_id) {
  auto conn = VORNELIC_TRY(begin_write(library));
  auto hash = VORNELIC_TRY(member_is_present(*conn, album_id, asset_id));
  if (!hash) return fail(AlbumMemberError::not_member(asset_id, album_id));
  VORNELIC_TRY_VOID(
      oplog::journal::record_op(*conn, stamp(library), EntityKey::album(album_id), OpValue::album_cover(*hash)));
  VORNELIC_TRY_VOID(conn.commit());
  return {};
}

namespace {

struct MemberEntry {
  std::string asset_id;  // as stored
  std::string position;
};

// Ties in position are broken by hash, the same order album_meta uses to choose a first member.
// The join leaves out members whose hash has no asset row here.
Result<std::vector<MemberEntry>, LibraryError> member_list(Connection& tx, const Uuid& album_id) {
  auto st = VORNELIC_TRY(oplog::prepare(tx,
                                        "SELECT a.id, m.position FROM album_members m\n"
                                        "JOIN assets a ON a.original_hash = m.asset_hash\n"
                                        "WHERE m.album_id = ?1 AND m.present = 1\n"
                                        "ORDER BY m.position ASC, m.asset_hash ASC"));
  st.bind(1, album_id.to_string());
  std::vector<MemberEntry> out;
  while (VORNELIC_TRY(oplog::step(st))) out.push_back({st.column_text(0), st.column_text(1)});
  return out;
}

}  // namespace

// position counts places in the list without the moved member. In A, B, C, D, moving A to 2 leaves
// B, C, D and puts A between C and D. Negative values mean the front and values past the end mean
// the back.
Result<void, AlbumMemberError> set_position(library::Library& library, const Uuid& album_id, const Uuid& asset_id,
                                            std::int64_t position) {
  auto conn = VORNELIC_TRY(begin_write(library));
  auto hash = VORNELIC_TRY(member_is_present(*conn, album_id, asset_id));
  if (!hash) return fail(AlbumMemberError::not_member(asset_id, album_id));
  std::vector<MemberEntry> list = VORNELIC_TRY(member_list(*conn, album_id));
  const std::uint64_t p = position > 0 ? static_cast<std::uint64_t>(position) : 0;
  const std::string wanted = asset_id.to_string();
  const auto found = std::find_if(list.begin(), list.end(), [&](const MemberEntry& e) { return e.asset_id == wanted; });
  std::size_t idx = 0;
  if (found != list.end()) {
    // The old index has to be taken before erase, which invalidates found.
    const auto i = static_cast<std::size_t>(found - list.begin());
    list.erase(found);
    idx = static_cast<std::size_t>(std::min<std::uint64_t>(p, list.size()));
    if (idx == i) return {};  // already there: nothing journalled, the transaction rolls back
  } else {
    idx = static_cast<std::size_t>(std::min<std::uint64_t>(p, list.size()));
  }
  const std::size_t n = list.size();
  // Both bounds are views into the strings of list, so list must not change until the key is made.
  std::optional<std::string_view> lhs;
  std::optional<std::string_view> rhs;
  if (idx < n) rhs = list[idx].position;
  if (idx > 0) {
    // Members tied on one key (placed at once on two devices) cannot have a key
    // between them; the moved member goes directly before the tied run, after
    // the nearest member below it.
    std::size_t left = idx;
    while (left > 0 && rhs && list[left - 1].position == *rhs) --left;
    // With positions x, k, k and idx 2, rhs is k and left falls to 1, so lhs is x. A tied run that
    // begins the list leaves lhs empty, and the member goes to the front.
    if (left > 0) lhs = list[left - 1].position;
  }
  const std::string key = position_between(lhs, rhs, library.op_device.bytes);
  // Only the moved member gets an op; the neighbours keep their keys.
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, stamp(library), EntityKey::member(album_id, *hash),
                                              OpValue::member_position(key)));
  VORNELIC_TRY_VOID(conn.commit());
  return {};
}

nlohmann::ordered_json AlbumMeta::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["asset_count"] = asset_count;
  j["cover_asset_id"] = cover_asset_id ? nlohmann::ordered_json(cover_asset_id->to_string()) : nullptr;
  return j;
}

// Does not check that the album exists: an unknown id gives a count of 0 and no cover, not an
// error. Members without an asset row are not counted.
Result<AlbumMeta, LibraryError> album_meta(library::db::Pool& pool, const Uuid& album_id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  const std::string album = album_id.to_string();
  AlbumMeta meta;
  meta.id = album_id;
  {
    auto st = VORNELIC_TRY(oplog::prepare(**conn,
                                          "SELECT COUNT(*) FROM album_members m\n"
                                          "JOIN assets a ON a.original_hash = m.asset_hash\n"
                                          "WHERE m.album_id = ?1 AND m.present = 1"));
    st.bind(1, album);
    VORNELIC_TRY(oplog::step(st));
    meta.asset_count = st.column_int64(0);
  }
  // The chosen cover wins if its asset is found here; otherwise the first present member in album
  // order is used, and with none the result is NULL.
  auto st = VORNELIC_TRY(oplog::prepare(**conn,
                                        "SELECT COALESCE(\n"
                                        " (SELECT c.id FROM albums al JOIN assets c ON c.original_hash = al.cover_asset_hash\n"
                                        "  WHERE al.id = ?1),\n"
                                        " (SELECT a.id FROM album_members m JOIN assets a ON a.original_hash = m.asset_hash\n"
                                        "  WHERE m.album_id = ?1 AND m.present = 1\n"
                                        "  ORDER BY m.position ASC, m.asset_hash ASC LIMIT 1))"));
  st.bind(1, album);
  VORNELIC_TRY(oplog::step(st));
  meta.cover_asset_id = parse_uuid_text(st.column_opt_text(0));
  return meta;
}

// Reads the library's own clock, the same one stamp uses for ops, and limits the value with
// clamp_to_stored before it is recorded.
std::int64_t created_at_now(const library::Library& library) {
  return oplog::clamp_to_stored(library.clock->now_ms());
}

}  // namespace vornelic::albums::manual
