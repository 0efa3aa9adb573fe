#include "core/oplog/bootstrap.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/settings.h"
#include "core/observability/log.h"
#include "core/oplog/appliers.h"
#include "core/oplog/apply.h"
#include "core/oplog/segments.h"
#include "core/oplog/store.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::oplog::bootstrap {

bool snapshot_needed(const Cursors& cursors, const FirstSegments& first) {
  for (const auto& [device, lowest] : first) {
    auto c = cursors.find(device);
    if (c != cursors.end()) {
      // c + 1 < lowest, written so that a cursor at the top of the range cannot wrap.
      if (c->second < lowest && lowest - c->second > 1) return true;
    } else if (lowest >= 2) {
      return true;
    }
  }
  return false;
}

bool snapshot_usable(const ListedSnapshot& snapshot, std::int64_t catalog_version, const FirstSegments& first) {
  if (snapshot.vector.catalog_version != catalog_version) return false;
  for (const auto& [device, lowest] : first) {
    auto v = snapshot.vector.devices.find(device);
    if (v != snapshot.vector.devices.end()) {
      if (v->second < lowest && lowest - v->second > 1) return false;  // v + 1 < lowest
    } else if (lowest > 1) {
      return false;
    }
  }
  return true;
}

std::optional<ListedSnapshot> newest_snapshot(const std::vector<ListedSnapshot>& snapshots,
                                              std::int64_t catalog_version, const FirstSegments& first) {
  std::optional<ListedSnapshot> best;
  for (const auto& s : snapshots)
    if (snapshot_usable(s, catalog_version, first) && (!best || s.key >= best->key)) best = s;
  return best;
}

namespace {

using library::LibraryError;
using library::db::Connection;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vornelic_core::oplog::bootstrap";
// The page cache of the start's transaction, in KiB.
constexpr std::int64_t kStartCacheKib = 256 * 1024;

void stage(const StartOptions& options, std::string_view name) {
  if (options.at_stage) options.at_stage(name);
}

// Snapshots refused for their content, by share path: their files never change,
// so they are not copied and checked again at every pull.
class Refused {
 public:
  static bool contains(const std::string& path) {
    std::lock_guard guard(lock());
    return set().contains(path);
  }
  static void add(const std::string& path) {
    std::lock_guard guard(lock());
    set().insert(path);
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& set() {
    static std::set<std::string> s;
    return s;
  }
};

// A snapshot whose content is not what this catalog can take.
struct Refusal {
  std::string why;
};

// The columns of each carried table as this catalog has them: name, declared
// type, NOT NULL and key position, one text per column.
using Columns = std::map<std::string, std::vector<std::string>>;

Result<std::vector<std::string>, LibraryError> columns_of(Connection& conn, std::string_view table,
                                                          std::string_view schema) {
  auto st = VORNELIC_TRY(prepare(conn, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1, ?2) ORDER BY cid"));
  st.bind(1, table).bind(2, schema);
  std::vector<std::string> out;
  while (VORNELIC_TRY(step(st)))
    out.push_back(st.column_text(0) + "|" + st.column_text(1) + "|" + std::to_string(st.column_int64(2)) + "|" +
                  std::to_string(st.column_int64(3)));
  return out;
}

Result<Columns, LibraryError> expected_columns(Connection& conn) {
  Columns out;
  for (auto table : snapshot_share::kTables) out[std::string(table)] = VORNELIC_TRY(columns_of(conn, table, "main"));
  return out;
}

// Exactly the carried tables with this catalog's columns, indexes on them only,
// nothing that runs code (views, triggers, virtual tables). `schema` is ours.
Result<std::optional<Refusal>, LibraryError> check_schema(Connection& conn, std::string_view schema,
                                                          const Columns& expected) {
  const auto carried = [](std::string_view name) {
    return std::find(std::begin(snapshot_share::kTables), std::end(snapshot_share::kTables), name) !=
           std::end(snapshot_share::kTables);
  };
  std::set<std::string> tables;
  {
    auto st = VORNELIC_TRY(prepare(conn, "SELECT type, name, tbl_name, COALESCE(sql, '') FROM \"" + std::string(schema) +
                                             "\".sqlite_schema"));
    while (VORNELIC_TRY(step(st))) {
      const std::string type = st.column_text(0), name = st.column_text(1), table = st.column_text(2);
      const std::string sql = st.column_text(3);
      if (type == "table") {
        if (name.starts_with("sqlite_")) continue;
        if (!carried(name)) return std::optional<Refusal>{Refusal{"it has a table `" + name + "`"}};
        if (sql.starts_with("CREATE VIRTUAL")) return std::optional<Refusal>{Refusal{"`" + name + "` is virtual"}};
        tables.insert(name);
      } else if (type == "index") {
        if (!carried(table)) return std::optional<Refusal>{Refusal{"it has an index on `" + table + "`"}};
      } else {
        return std::optional<Refusal>{Refusal{"it has a " + type + " `" + name + "`"}};
      }
    }
  }
  for (const auto& [table, columns] : expected) {
    if (!tables.contains(table)) return std::optional<Refusal>{Refusal{"it lacks the table `" + table + "`"}};
    if (VORNELIC_TRY(columns_of(conn, table, schema)) != columns)
      return std::optional<Refusal>{Refusal{"the columns of `" + table + "` differ from this catalog's"}};
  }
  return std::optional<Refusal>{};
}

// SQLite's word that the file's content is damaged or no database at all, as
// opposed to the share failing to answer.
bool content_fault(const library::db::DbError& e) {
  const int primary = e.code & 0xff;
  return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */;
}

Result<std::optional<Refusal>, library::db::DbError> quick_check(Connection& conn) {
  auto st = VORNELIC_TRY(conn.prepare("PRAGMA quick_check"));
  std::string first;
  if (VORNELIC_TRY(st.step())) first = st.column_text(0);
  if (first != "ok") return std::optional<Refusal>{Refusal{"quick_check says: " + first}};
  return std::optional<Refusal>{};
}

LibraryError refused(const fs::path& path, const Refusal& r) {
  return LibraryError::database("the snapshot " + path.string() + " was refused: " + r.why);
}

// Step 7: the share's file, opened through a descriptor confined beneath the
// root (no link is followed), checked, and copied off the share in one pass.
Result<void, LibraryError> copy_off_share(library::Library& library, const std::string& relative,
                                          const fs::path& share_path, const fs::path& local, const Columns& expected,
                                          const StartOptions& start) {
  auto file = util::open_regular_beneath(library.root, relative);
  if (!file) return fail(LibraryError::io(share_path, file.error()));
  library::db::ConnectionOptions options;
  options.path = "/proc/self/fd/" + std::to_string(file->fd.get());
  options.untrusted = true;
  options.statement_cache_capacity = 0;
  auto refuse = [&](const Refusal& r) {
    Refused::add(share_path.string());
    return fail(refused(share_path, r));
  };
  auto db_failure = [&](const library::db::DbError& e) -> Result<void, LibraryError> {
    if (content_fault(e)) return refuse(Refusal{e.display()});
    return fail(LibraryError(e));
  };
  auto opened = Connection::open(options);
  if (!opened) return db_failure(opened.error());
  Connection& conn = **opened;
  auto checked = quick_check(conn);
  if (!checked) return db_failure(checked.error());
  if (*checked) return refuse(**checked);
  if (auto bad = VORNELIC_TRY(check_schema(conn, "main", expected))) return refuse(*bad);
  stage(start, "checked");
  auto st = conn.prepare("VACUUM INTO ?1");
  if (!st) return db_failure(st.error());
  st->bind(1, local.string());
  if (auto copied = st->run(); !copied) return db_failure(copied.error());
  return {};
}

// The condition that `column` holds an id as this system writes one: lowercase
// hyphenated UUID text. An op naming anything else never decodes; a snapshot
// row that does is refused the same way (one `not-a-uuid` album broke every
// album listing of a device that started from it).
std::string uuid_text(std::string_view column) {
  std::string pattern;
  for (int group : {8, 4, 4, 4, 12}) {
    if (!pattern.empty()) pattern += '-';
    for (int i = 0; i < group; ++i) pattern += "[0-9a-f]";
  }
  return fmt::format("(typeof({0}) = 'text' AND length({0}) = 36 AND {0} GLOB '{1}')", column, pattern);
}

// One column of a snapshot row as the op that would carry it: texts, numbers
// and NULL as themselves, and anything else (a blob, a float, text that is not
// UTF-8) as what no op field reads.
json::Value column_json(const library::db::Statement& st, int col) {
  switch (st.column_type(col)) {
    case library::db::ColumnType::Null: return nullptr;
    case library::db::ColumnType::Integer: return st.column_int64(col);
    case library::db::ColumnType::Text: {
      std::string text = st.column_text(col);
      if (!util::is_valid_utf8(text)) return json::Value::array();
      return text;
    }
    default: return json::Value::array();
  }
}

// A stored 0/1 flag as the boolean its op carries; anything else as itself.
json::Value flag_json(const library::db::Statement& st, int col) {
  if (st.column_type(col) == library::db::ColumnType::Integer && (st.column_int64(col) & ~std::int64_t{1}) == 0)
    return st.column_int64(col) == 1;
  return column_json(st, col);
}

// A content hash column as its op carries it: 32 bytes as hex.
std::optional<std::string> hash_hex(const library::db::Statement& st, int col) {
  if (st.column_type(col) != library::db::ColumnType::Blob) return std::nullopt;
  auto bytes = st.column_blob_view(col);
  if (bytes.size() != 32) return std::nullopt;
  hash::ContentHash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return h.to_hex();
}

// Nothing when the op reader takes {entity, field, value}; else why not.
std::optional<std::string> op_refusal(const std::string& entity, OpField field, json::Value value) {
  json::Value op = {{"hlc", {{"wall_ms", 0}, {"counter", 0}, {"device", Uuid{}.to_string()}}},
                    {"entity", entity},
                    {"field", as_str(field)},
                    {"value", std::move(value)}};
  auto read = UncheckedOp::from_json(op.dump());
  if (!read) return read.error();
  auto checked = std::move(*read).check();
  if (!checked) return checked.error();
  return std::nullopt;
}

// An ordering clock column: empty (never set) or a clock's sort key.
bool clock_text(const library::db::Statement& st, int col) {
  if (st.column_type(col) != library::db::ColumnType::Text) return false;
  const std::string text = st.column_text(col);
  return text.empty() || Hlc::parse_sort_key(text).has_value();
}

// Why no op of an album could have made this row (columns as in kAlbumColumns).
std::optional<std::string> album_refusal(const library::db::Statement& st) {
  const std::string entity = "album:" + st.column_text(0);
  const bool has_rule = !st.is_null(3);
  const std::string kind = st.column_type(2) == library::db::ColumnType::Text ? st.column_text(2) : "";
  if (kind != (has_rule ? "smart" : "manual")) return "its kind does not match its rule";
  if (!st.is_null(1))
    if (auto why = op_refusal(entity, OpField::album_name, column_json(st, 1))) return why;
  if (has_rule)
    if (auto why = op_refusal(entity, OpField::album_rules, column_json(st, 3))) return why;
  // A placeholder album (made by a member op that came first) has no name;
  // albums older than the op log may lack an order or a time.
  if (!st.is_null(4))
    if (auto why = op_refusal(entity, OpField::album_sort_order, column_json(st, 4))) return why;
  if (!st.is_null(5))
    if (auto why = op_refusal(entity, OpField::album_created_at, column_json(st, 5))) return why;
  if (auto why = op_refusal(entity, OpField::album_deleted, flag_json(st, 6))) return why;
  if (!st.is_null(7) && !hash_hex(st, 7)) return "its cover is not a content hash";
  if (!clock_text(st, 8)) return "its members' clearing is not a clock";
  return std::nullopt;
}

std::optional<std::string> member_refusal(const library::db::Statement& st) {
  auto hex = hash_hex(st, 1);
  if (!hex) return "its asset is not a content hash";
  const std::string entity = "member:" + st.column_text(0) + ":" + *hex;
  if (auto why = op_refusal(entity, OpField::member_present, flag_json(st, 2))) return why;
  if (!clock_text(st, 3)) return "its presence clock is not a clock";
  // The empty position of a member whose position op has not come.
  const bool unplaced = st.column_type(4) == library::db::ColumnType::Text && st.column_text(4).empty();
  if (!unplaced)
    if (auto why = op_refusal(entity, OpField::member_position, column_json(st, 4))) return why;
  return std::nullopt;
}

std::optional<std::string> setting_refusal(const library::db::Statement& st) {
  if (st.column_type(0) != library::db::ColumnType::Text || st.column_type(1) != library::db::ColumnType::Text)
    return "its key or value is not text";
  const std::string key = st.column_text(0);
  auto value = json::parse_strict(st.column_text(1));
  if (!value) return "its value does not decode: " + value.error().display();
  if (value->is_null()) return "its value is null";
  if (auto why = op_refusal("setting:" + key, OpField::setting, *value)) return why;
  if (auto bounded = library::check_setting(key, *value); !bounded) return bounded.error().display();
  return std::nullopt;
}

// Copies the rows of one snapshot table that its ops could have made; the
// others are logged (how many, and the first with its reason) and skipped.
Result<void, LibraryError> copy_checked(Connection& conn, std::string_view table, std::string_view columns,
                                        std::string_view where,
                                        std::optional<std::string> (*refusal)(const library::db::Statement&)) {
  int n = 1;
  for (char c : columns) n += c == ',';
  std::string params;
  for (int i = 1; i <= n; ++i) params += (i > 1 ? ", ?" : "?") + std::to_string(i);
  auto read = VORNELIC_TRY(prepare(conn, fmt::format("SELECT {} FROM snapshot.{} WHERE {}", columns, table, where)));
  auto write = VORNELIC_TRY(prepare(conn, fmt::format("INSERT INTO main.{} ({}) VALUES ({})", table, columns, params)));
  std::uint64_t refused = 0;
  std::string first;
  while (VORNELIC_TRY(step(read))) {
    if (auto why = refusal(read)) {
      if (refused++ == 0) first = read.column_type(0) == library::db::ColumnType::Text
                                      ? fmt::format("{}: {}", util::lossy_utf8(read.column_text(0)).substr(0, 80), *why)
                                      : *why;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      switch (read.column_type(i)) {
        case library::db::ColumnType::Null: write.bind_null(i + 1); break;
        case library::db::ColumnType::Integer: write.bind(i + 1, read.column_int64(i)); break;
        case library::db::ColumnType::Real: write.bind(i + 1, read.column_double(i)); break;
        case library::db::ColumnType::Text: write.bind(i + 1, read.column_text(i)); break;
        case library::db::ColumnType::Blob: write.bind_blob(i + 1, read.column_blob_view(i)); break;
      }
    }
    VORNELIC_TRY_VOID(run(write));
    write.reset();
  }
  if (refused != 0)
    log::warn(kTarget, "op log: rows of the snapshot that no op could make were refused",
              {{"table", std::string(table)}, {"rows", std::to_string(refused)}, {"first", first}});
  return {};
}

Result<void, LibraryError> replace_tables(Connection& conn) {
  // Local asset and face rows stay; their clocks that the snapshot does not
  // replace are kept too, or the next remote op on such a field would be judged
  // against no clock at all and an older value could win.
  VORNELIC_TRY_VOID(conn.exec(
      "CREATE TEMP TABLE snapshot_kept_clocks AS\n"
      "SELECT entity, field, hlc, precedence FROM main.sync_field_clock c\n"
      "WHERE (c.entity LIKE 'asset:%' AND EXISTS (SELECT 1 FROM main.assets a\n"
      "         WHERE a.original_hash = unhex(substr(c.entity, 7))))\n"
      "   OR (c.entity LIKE 'face:%' AND substr(c.entity, 6) IN (SELECT id FROM main.faces))"));
  VORNELIC_TRY_VOID(conn.exec(
      "DELETE FROM main.album_members;\n"
      "DELETE FROM main.albums;\n"
      "DELETE FROM main.library_settings;\n"
      "DELETE FROM main.people WHERE 'person:' || id IN (SELECT entity FROM main.sync_field_clock);\n"
      "DELETE FROM main.sync_field_clock;\n"
      "DELETE FROM main.sync_pending;"));
  // Album, member and setting rows are taken only where the ops that would have
  // made them are ones this device's reader takes.
  VORNELIC_TRY_VOID(copy_checked(
      conn, "albums", "id, name, kind, rule_json, sort_order, created_at, deleted, cover_asset_hash, members_cleared_hlc",
      uuid_text("id"), album_refusal));
  VORNELIC_TRY_VOID(copy_checked(conn, "album_members", "album_id, asset_hash, present, present_hlc, position",
                                 uuid_text("album_id"), member_refusal));
  VORNELIC_TRY_VOID(conn.exec(
      "INSERT OR REPLACE INTO main.people (id, name, cover_face_id, hidden, created_at, updated_at, merged_into,\n"
      "                                    deleted, retired)\n"
      "  SELECT id, name, cover_face_id, hidden, created_at, updated_at, merged_into, deleted, retired\n"
      "  FROM snapshot.people WHERE " + uuid_text("id") + ";\n"
      "INSERT INTO main.sync_field_clock (entity, field, hlc, precedence)\n"
      "  SELECT entity, field, hlc, precedence FROM snapshot.sync_field_clock;\n"
      "INSERT OR IGNORE INTO main.sync_field_clock (entity, field, hlc, precedence)\n"
      "  SELECT entity, field, hlc, precedence FROM temp.snapshot_kept_clocks;\n"
      "DROP TABLE temp.snapshot_kept_clocks;\n"
      // The written mark is no cursor: this device's numbering must go on above it.
      "DELETE FROM main.sync_cursor WHERE device NOT LIKE 'written:%';"));
  return copy_checked(conn, "library_settings", "key, value_json", "1", setting_refusal);
}

Result<void, LibraryError> replay_outbox(Connection& conn) {
  std::vector<std::string> texts;
  {
    auto st = VORNELIC_TRY(prepare(conn, "SELECT op_json FROM sync_outbox ORDER BY id"));
    while (VORNELIC_TRY(step(st))) texts.push_back(st.column_text(0));
  }
  ApplyStats stats;
  for (const auto& text : texts) {
    auto unchecked = UncheckedOp::from_json(text);
    if (!unchecked) {
      log::warn(kTarget, "an unsent op could not be decoded", {{"error", unchecked.error()}});
      continue;
    }
    auto op = std::move(*unchecked).check();
    if (!op) {
      log::warn(kTarget, "an unsent op could not be decoded", {{"error", op.error()}});
      continue;
    }
    VORNELIC_TRY_VOID(apply::apply_op(conn, *op, stats));
  }
  return {};
}

// Every device whose needed segments are gone, with the versions of the
// snapshots there (none of which fits).
std::vector<library::CatchUpBlock> blocked_of(const Cursors& cursors, const FirstSegments& first, std::int64_t version,
                                              const std::vector<ListedSnapshot>& listed) {
  std::set<std::uint64_t> versions;
  for (const auto& s : listed) versions.insert(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.vector.catalog_version)));
  std::vector<library::CatchUpBlock> out;
  for (const auto& [device, lowest] : first) {
    auto c = cursors.find(device);
    const std::uint64_t cursor = c == cursors.end() ? 0 : c->second;
    if (cursor < lowest && lowest - cursor > 1)
      out.push_back({device, cursor + 1, lowest, static_cast<std::uint64_t>(std::max<std::int64_t>(0, version)),
                     {versions.begin(), versions.end()}});
  }
  return out;
}

bool same(const std::vector<library::CatchUpBlock>& a, const std::vector<library::CatchUpBlock>& b) {
  auto key = [](const library::CatchUpBlock& x) {
    return std::tie(x.device, x.needed_segment, x.first_segment, x.catalog_version, x.snapshot_versions);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) { return key(x) == key(y); });
}

void set_blocked(library::Library& library, std::vector<library::CatchUpBlock> blocked) {
  std::vector<library::CatchUpBlock> before =
      library.sync.health.with([&](library::SyncHealth& health) { return std::exchange(health.cannot_catch_up, blocked); });
  if (same(blocked, before)) return;
  for (const auto& b : blocked) {
    std::string versions;
    for (auto v : b.snapshot_versions) versions += (versions.empty() ? "" : ", ") + std::to_string(v);
    log::warn(kTarget, "op log: operation files this catalog needs are gone and no snapshot fits it",
              {{"device", b.device.to_string()},
               {"needed_segment", std::to_string(b.needed_segment)},
               {"first_segment", std::to_string(b.first_segment)},
               {"catalog_version", std::to_string(b.catalog_version)},
               {"snapshot_versions", versions}});
  }
}

}  // namespace

Result<bool, LibraryError> start_from_snapshot(library::Library& library, const FirstSegments& first,
                                               const StartOptions& options) {
  Cursors cursors;
  std::int64_t version = 0;
  Columns expected;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    cursors = VORNELIC_TRY(store::all_cursors(*conn));
    version = VORNELIC_TRY(store::catalog_version(*conn));
  }
  const fs::path local = library.pool->options().connection.path.parent_path() / kLoadingFileName;
  const bool gap = snapshot_needed(cursors, first);
  if (!cursors.empty() && !gap) {
    set_blocked(library, {});
    // A copy left by a start that was killed after its commit.
    if (auto r = store::remove_sqlite_files_at(local); !r)
      log::warn(kTarget, "op log: removing the local snapshot copy failed", {{"error", r.error().display()}});
    return false;
  }
  const fs::path dir = library::snapshots_dir(library.root);
  auto listed = snapshot_share::list_snapshots(library.root);
  if (!listed) return fail(LibraryError::io(dir, listed.error()));
  std::erase_if(*listed, [&](const ListedSnapshot& s) {
    return Refused::contains((dir / snapshot_share::database_name(s.key)).string());
  });
  auto chosen = newest_snapshot(*listed, version, first);
  if (!chosen) {
    set_blocked(library, gap ? blocked_of(cursors, first, version, *listed) : std::vector<library::CatchUpBlock>{});
    return false;
  }

  // A vector's claim for a device is believed only as far as the share holds
  // that device's segments: its newest is never pruned, so a number above it
  // is no segment anyone read (a claim of 99,999,999 would have this catalog
  // skip every later change of that device).
  std::map<Uuid, std::uint64_t> held;
  for (const auto& [device, seq] : chosen->vector.devices) {
    auto seqs = writer::list_segment_seqs(library.root, library::device_sync_relative(device));
    if (!seqs) return fail(LibraryError::io(library.root / library::device_sync_relative(device), seqs.error()));
    held[device] = seqs->empty() ? 0 : seqs->back();
    if (seq > held[device])
      log::warn(kTarget, "op log: a snapshot claims segments of a device beyond those on the share",
                {{"device", device.to_string()}, {"claimed", std::to_string(seq)}, {"held", std::to_string(held[device])}});
  }

  const std::string relative =
      std::string(snapshot_share::kSnapshotsRelative) + "/" + snapshot_share::database_name(chosen->key);
  const fs::path share_path = dir / snapshot_share::database_name(chosen->key);
  VORNELIC_TRY_VOID(store::remove_sqlite_files_at(local));
  auto remove_local = [&]() -> Result<void, LibraryError> { return store::remove_sqlite_files_at(local); };

  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    expected = VORNELIC_TRY(expected_columns(*conn));
  }
  if (auto copied = copy_off_share(library, relative, share_path, local, expected, options); !copied) {
    VORNELIC_TRY_VOID(remove_local());
    return fail(copied.error());
  }
  stage(options, "copied");

  auto pooled = library.pool->acquire();
  if (!pooled) {
    VORNELIC_TRY_VOID(remove_local());
    return fail(LibraryError(pooled.error()));
  }
  Connection& conn = **pooled;
  {
    auto attach = prepare(conn, "ATTACH DATABASE ?1 AS snapshot");
    Result<void, LibraryError> attached = attach ? run(attach->bind(1, local.string())) : fail(attach.error());
    if (!attached) {
      VORNELIC_TRY_VOID(remove_local());
      return fail(attached.error());
    }
  }

  auto in_transaction = [&]() -> Result<void, LibraryError> {
    // The copy is checked again where it is read: nothing of the share reaches
    // the catalog connection unchecked.
    if (auto bad = VORNELIC_TRY(check_schema(conn, "snapshot", expected))) {
      Refused::add(share_path.string());
      return fail(refused(share_path, *bad));
    }
    auto tx = VORNELIC_TRY(library::db::Transaction::immediate(conn));
    VORNELIC_TRY_VOID(replace_tables(conn));
    stage(options, "tables");
    for (const auto& [device, seq] : chosen->vector.devices)
      VORNELIC_TRY_VOID(store::advance_cursor(conn, device, std::min(seq, held[device])));
    const Hlc local_clock = VORNELIC_TRY(store::load_clock(conn, library.op_device));
    const std::uint64_t now = library.clock->now_ms();
    // A key stamped far ahead is not taken into the clock, as an op would not be.
    if (within_lead(chosen->key, now))
      VORNELIC_TRY_VOID(store::save_clock(conn, Hlc::receive(local_clock, chosen->key, now)));
    // The snapshot's waiting ops whose asset or face is here are applied as
    // they are read; only the others are copied in to wait.
    (void)VORNELIC_TRY(store::drain_pending(conn, "snapshot.sync_pending"));
    (void)VORNELIC_TRY(store::bound_pending_faces(conn));
    stage(options, "drained");
    VORNELIC_TRY_VOID(appliers::after_start_from_snapshot(conn));
    VORNELIC_TRY_VOID(replay_outbox(conn));
    stage(options, "replaced");
    return tx.commit();
  };
  // The start changes most pages of a large catalog in one transaction; with
  // the connection's usual cache they spill into the WAL again and again, and
  // every later read searches that ever longer WAL. A larger cache for the
  // transaction alone, given back afterwards.
  // Likewise the statement journals: a write that fires triggers keeps the
  // prior content of the pages it touches until it ends, and once that spilled
  // past 64 KiB SQLite kept it in a temporary file for the rest of the
  // transaction, one pwrite per page of every later write (a third of the
  // drain's time). Held in memory during the start.
  const auto read_pragma = [&](std::string_view name) -> std::optional<std::int64_t> {
    if (auto st = prepare(conn, fmt::format("PRAGMA {}", name)); st && step(*st).value_or(false))
      return st->column_int64(0);
    return std::nullopt;
  };
  const std::optional<std::int64_t> cache_pages = read_pragma("cache_size");
  const std::optional<std::int64_t> temp_store = read_pragma("temp_store");
  (void)conn.exec(fmt::format("PRAGMA cache_size = -{}", kStartCacheKib));
  (void)conn.exec("PRAGMA temp_store = MEMORY");
  auto started = in_transaction();
  if (cache_pages) (void)conn.exec(fmt::format("PRAGMA cache_size = {}", *cache_pages));
  if (temp_store) (void)conn.exec(fmt::format("PRAGMA temp_store = {}", *temp_store));
  if (started) stage(options, "committed");

  // From here on a committed start stays done: what fails is only logged.
  auto detached = conn.exec("DETACH DATABASE snapshot");
  auto removed = remove_local();
  if (!started) {
    if (!detached) log::warn(kTarget, "op log: detaching a snapshot failed", {{"error", LibraryError(detached.error()).display()}});
    if (!removed) log::warn(kTarget, "op log: removing the local snapshot copy failed", {{"error", removed.error().display()}});
    return fail(started.error());
  }
  if (!detached)
    log::warn(kTarget, "op log: detaching a snapshot failed", {{"error", LibraryError(detached.error()).display()}});
  if (!removed) log::warn(kTarget, "op log: removing the local snapshot copy failed", {{"error", removed.error().display()}});
  if (auto reloaded = library.settings.reload(*library.pool); !reloaded)
    log::warn(kTarget, "op log: reloading the library settings failed", {{"error", reloaded.error().display()}});
  set_blocked(library, {});
  log::info(kTarget, "op log: the catalog started from a snapshot", {{"hlc", chosen->key.debug()}});
  return true;
}

}  // namespace vornelic::oplog::bootstrap
