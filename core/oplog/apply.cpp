/*
 * Carries an op from its arrival to the catalog tables. apply_op runs the checks and the field
 * clock's gate, then apply_to_catalog picks the writer by entity kind; an op whose target row is
 * absent is stored as waiting. drain_pending later takes such rows up again and writes them
 * without the gate, collecting plain asset columns in AssetWrites so that they go out in bulk.
 * asset_state_ops goes the other way, from stored values back to op values. Nothing here opens a
 * transaction, so several writes belong together only if the caller has one open.
 */
#include "core/oplog/apply.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/library/settings.h"
#include "core/observability/log.h"
#include "core/oplog/appliers.h"
#include "core/util/unix_time.h"

namespace vornelic::oplog {
namespace {

using library::db::Statement;

constexpr std::string_view kApplyTarget = "vornelic_core::oplog::apply";
constexpr std::string_view kStoreTarget = "vornelic_core::oplog::store";


std::span<const std::uint8_t> blob(const ContentHash& h) { return h.bytes; }

// The kinds the log writes itself; every other kind has a registered applier.
bool written_by_log(EntityKind kind) { return kind == EntityKind::asset || kind == EntityKind::setting; }

// The two file fields are recorded by path and need no asset row, so they return true even for an
// unknown hash. The other fields need the asset's local id.
Result<bool, LibraryError> apply_asset_op(Connection& conn, const Op& op) {
  const OpField f = op.value.field();
  const std::int64_t t = op_time(op);
  if (f == OpField::file_added) {
    const auto& path = op.value.get<std::string>();
    auto ins = VORNELIC_TRY(
        prepare(conn, "INSERT OR IGNORE INTO sync_added_paths (path, queued_ms, device) VALUES (?1, ?2, ?3)"));
    ins.bind(1, path).bind(2, t).bind(3, op.hlc.device.to_string());
    VORNELIC_TRY_VOID(run(ins));
    // A removal not later than this addition is forgotten. Within one millisecond
    // the clocks decide, or the outcome would depend on the order of arrival.
    auto del = VORNELIC_TRY(prepare(conn,
                                    "DELETE FROM sync_removed_paths WHERE path = ?1 AND (removed_ms < ?2\n"
                                    "  OR (removed_ms = ?2 AND NOT EXISTS (SELECT 1 FROM sync_field_clock\n"
                                    "    WHERE entity = 'asset:' || lower(hex(sync_removed_paths.asset_hash))\n"
                                    "      AND field = 'file_removed' AND hlc > ?3)))"));
    // An addition at 1000 ms deletes a removal stored at 999. A removal also stored at 1000 stays
    // only if its asset has a file_removed clock above this op's sort key. That clock is looked up
    // by the hash in the removal row, which may differ from the hash of the added file.
    del.bind(1, path).bind(2, t).bind(3, op.hlc.sort_key());
    VORNELIC_TRY_VOID(run(del));
    return true;
  }
  // The mirror of the case above: a later addition for this asset makes the removal moot, and it
  // counts as written because there is nothing left to wait for.
  if (f == OpField::file_removed) {
    auto later = VORNELIC_TRY(
        prepare(conn, "SELECT 1 FROM sync_field_clock WHERE entity = ?1 AND field = ?2 AND hlc > ?3"));
    later.bind(1, op.entity.format()).bind(2, as_str(OpField::file_added)).bind(3, op.hlc.sort_key());
    if (VORNELIC_TRY(step(later))) return true;
    // One row per path, holding the newest removal. One with an equal or smaller time leaves the
    // stored row as it is.
    auto ins = VORNELIC_TRY(prepare(conn,
                                    "INSERT INTO sync_removed_paths (path, asset_hash, removed_ms) VALUES (?1, ?2, ?3)\n"
                                    "ON CONFLICT (path) DO UPDATE\n"
                                    "SET asset_hash = excluded.asset_hash, removed_ms = excluded.removed_ms\n"
                                    "WHERE excluded.removed_ms > sync_removed_paths.removed_ms"));
    ins.bind(1, op.value.get<std::string>()).bind_blob(2, blob(op.entity.hash)).bind(3, t);
    VORNELIC_TRY_VOID(run(ins));
    return true;
  }
  // False tells apply_op to keep the op in sync_pending until the asset exists.
  auto id = VORNELIC_TRY(store::asset_id_of_hash(conn, op.entity.hash));
  if (!id) return false;
  VORNELIC_TRY_VOID(apply::apply_asset_fields(conn, op.value, *id, t));
  return true;
}

Result<bool, LibraryError> apply_setting_op(Connection& conn, const Op& op) {
  // Reported as done rather than waiting, since no row that arrives later could make this field
  // fit a setting.
  if (op.value.field() != OpField::setting) {
    apply::warn_other_entity(op);
    return true;
  }
  const auto& value = op.value.get<std::optional<json::Value>>();
  // An op without a value means the setting was removed, so the row goes instead of holding a JSON
  // null.
  if (!value) {
    auto st = VORNELIC_TRY(prepare(conn, "DELETE FROM library_settings WHERE key = ?1"));
    st.bind(1, op.entity.setting_key);
    VORNELIC_TRY_VOID(run(st));
    return true;
  }
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8; the catch turns that into an
    // ordinary error result.
    text = value->dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(LibraryError::op_encode(e.what()));
  }
  auto st = VORNELIC_TRY(prepare(conn,
                                 "INSERT INTO library_settings (key, value_json) VALUES (?1, ?2)\n"
                                 "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json"));
  st.bind(1, op.entity.setting_key).bind(2, text);
  VORNELIC_TRY_VOID(run(st));
  return true;
}

}  // namespace

std::int64_t op_time(const Op& op) { return clamp_to_stored(op.hlc.wall_ms); }

namespace apply {

Result<void, LibraryError> check_setting_op(const EntityKey& entity, const OpValue& op_value) {
  // Passes ops of other kinds, and also a setting entity with a foreign field, which
  // apply_setting_op reports later.
  if (entity.kind != EntityKind::setting || op_value.field() != OpField::setting) return {};
  const auto& value = op_value.get<std::optional<json::Value>>();
  // A removal has no value and is checked as JSON null, so its key is still held to the bounds.
  auto bounded = library::check_setting(entity.setting_key, value.value_or(json::Value(nullptr)));
  if (!bounded)
    log::warn(kApplyTarget, "op log: a setting past the bounds was refused", {{"error", bounded.error().display()}});
  return bounded;
}

void warn_other_entity(const Op& op) {
  log::warn(kApplyTarget, "op log: a field of another entity", {{"field", std::string(as_str(op.value.field()))}});
}

// Two kinds of nothing must be kept apart. An empty result means the field is not a plain column;
// a result whose value is empty means the column is to be set to NULL, as when a rating is
// cleared.
std::optional<AssetColumn> asset_column(const OpValue& value) {
  switch (value.field()) {
    case OpField::favorite: return AssetColumn{AssetColumn::favorite, value.get<bool>() ? 1 : 0};
    case OpField::rating: {
      const auto& r = value.get<std::optional<std::uint32_t>>();
      return AssetColumn{AssetColumn::rating, r ? std::optional<std::int64_t>(*r) : std::nullopt};
    }
    case OpField::deleted_at: return AssetColumn{AssetColumn::deleted_at, value.get<std::optional<std::int64_t>>()};
    default: return std::nullopt;
  }
}

// Plain columns are tried first, then the edit stack; other fields write nothing and succeed. The
// caller must already have resolved the asset to its local id.
Result<void, LibraryError> apply_asset_fields(Connection& conn, const OpValue& value, const Uuid& asset_id,
                                              std::int64_t time_ms) {
  const std::string id = asset_id.to_string();
  if (auto c = asset_column(value)) {
    // Indexed by AssetColumn::Column, so the statements must stay in the order of that enum: 0
    // favorite, 1 rating, 2 deleted_at.
    static constexpr std::string_view kSql[] = {"UPDATE assets SET favorite = ?1 WHERE id = ?2",
                                                "UPDATE assets SET rating = ?1 WHERE id = ?2",
                                                "UPDATE assets SET deleted_at = ?1 WHERE id = ?2"};
    auto st = VORNELIC_TRY(prepare(conn, kSql[c->column]));
    st.bind(1, c->value).bind(2, id);
    return run(st);
  }
  switch (value.field()) {
    case OpField::edit_stack: {
      const auto& stack = value.get<std::optional<editor::EditStack>>();
      // A stack with no operations is stored the same way as no stack: by having no row.
      if (!stack || stack->ops.empty()) {
        auto st = VORNELIC_TRY(prepare(conn, "DELETE FROM edits WHERE asset_id = ?1"));
        st.bind(1, id);
        return run(st);
      }
      auto st = VORNELIC_TRY(prepare(conn,
                                     "INSERT INTO edits (asset_id, version, stack_json, updated_at)\n"
                                     "VALUES (?1, ?2, ?3, ?4)\n"
                                     "ON CONFLICT(asset_id) DO UPDATE SET\n"
                                     "version = excluded.version,\n"
                                     "stack_json = excluded.stack_json,\n"
                                     "updated_at = excluded.updated_at"));
      // The time is the op's own, not the moment of writing, so two catalogs applying the same op
      // store the same updated_at.
      st.bind(1, id).bind(2, static_cast<std::int64_t>(stack->version())).bind(3, stack->to_json()).bind(4, time_ms);
      return run(st);
    }
    default:
      return {};
  }
}

// The sequence number is the position in the list. flush needs it because its sort is not stable
// and would otherwise lose the order of writes to one asset.
void AssetWrites::add(std::int64_t rowid, const AssetColumn& write) {
  writes_.push_back({rowid, static_cast<std::uint32_t>(writes_.size()), write});
}

// Works in three steps: sort by asset, reduce to one row per asset in a temporary table, then
// update the real table range by range. The gathered writes are forgotten only after the updates
// succeed.
Result<void, LibraryError> AssetWrites::flush(Connection& conn) {
  std::ranges::sort(writes_, [](const Write& a, const Write& b) { return std::tie(a.rowid, a.seq) < std::tie(b.rowid, b.seq); });
  // The last value of each column per asset, in a table of this connection,
  // then applied a run of assets at a time by one statement per column. One
  // statement per asset cost twice as much: each copied every page it touched
  // into its statement journal. A run's journal stays a few MiB.
  constexpr std::size_t kRun = 8192;
  // The leading drop clears a table that an earlier flush on this connection left behind by
  // failing before its final drop.
  VORNELIC_TRY_VOID(conn.exec(
      "DROP TABLE IF EXISTS temp.oplog_asset_writes;\n"
      "CREATE TEMP TABLE oplog_asset_writes (asset INTEGER PRIMARY KEY, mask INTEGER NOT NULL,\n"
      "  favorite INTEGER, rating INTEGER, deleted_at INTEGER)"));
  std::vector<std::int64_t> run_starts;
  {
    auto ins = VORNELIC_TRY(prepare(conn,
        "INSERT INTO temp.oplog_asset_writes (asset, mask, favorite, rating, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    std::size_t assets = 0;
    for (std::size_t i = 0; i < writes_.size();) {
      const std::int64_t rowid = writes_[i].rowid;
      // Notes the first rowid of each run, at assets 0, 8192, 16384 and so on; 20000 assets make
      // three runs.
      if (assets++ % kRun == 0) run_starts.push_back(rowid);
      std::int64_t mask = 0;
      std::optional<std::int64_t> values[3];
      // The mask records which columns were written, because NULL alone is ambiguous. A cleared
      // rating plus a trash time gives 2 | 4 = 6: rating is set to NULL, while favorite, also NULL
      // in the row, is left untouched.
      for (; i < writes_.size() && writes_[i].rowid == rowid; ++i) {
        mask |= std::int64_t{1} << writes_[i].write.column;
        values[writes_[i].write.column] = writes_[i].write.value;  // the later of two writes of a column wins
      }
      ins.bind(1, rowid).bind(2, mask).bind(3, values[0]).bind(4, values[1]).bind(5, values[2]);
      VORNELIC_TRY_VOID(run(ins));
      ins.reset();
    }
  }
  static constexpr std::string_view kNames[] = {"favorite", "rating", "deleted_at"};
  for (std::size_t r = 0; r < run_starts.size(); ++r) {
    // BETWEEN includes both ends, so a run stops one below the start of the next. Runs starting at
    // 10 and 9000 cover 10 to 8999 and then 9000 to the last rowid.
    const std::int64_t last = r + 1 < run_starts.size() ? run_starts[r + 1] - 1 : writes_.back().rowid;
    // Column c is paired with bit 1 << c, so rating tests mask bit 2. IS NOT compares NULL like
    // any other value: clearing a rating counts as a change and NULL over NULL does not, whereas
    // != would skip the clearing.
    for (unsigned c = 0; c < 3; ++c) {
      // Only where the value differs: a value already in place fires no trigger.
      auto st = VORNELIC_TRY(prepare(conn, fmt::format(
          "UPDATE main.assets SET {0} = w.{0} FROM temp.oplog_asset_writes AS w\n"
          "WHERE w.asset BETWEEN ?1 AND ?2 AND (w.mask & {1}) != 0 AND main.assets.rowid = w.asset\n"
          "  AND main.assets.{0} IS NOT w.{0}", kNames[c], 1u << c)));
      st.bind(1, run_starts[r]).bind(2, last);
      VORNELIC_TRY_VOID(run(st));
    }
  }
  // Leaves the object ready for more writes; drain_pending flushes the same one repeatedly.
  writes_.clear();
  return conn.exec("DROP TABLE temp.oplog_asset_writes");
}

// Does not consult the field clock. Callers must have settled that the op wins, as apply_op does
// before it calls this or stores the op as waiting.
Result<bool, LibraryError> apply_to_catalog(Connection& conn, const Op& op) {
  if (op.entity.kind == EntityKind::asset) return apply_asset_op(conn, op);
  if (op.entity.kind == EntityKind::setting) return apply_setting_op(conn, op);
  return appliers::applier_for(op.entity.kind).write(conn, op);
}

// Refused, stale and waiting ops are normal outcomes that are only counted; an error result means
// the database, an encoding or an applier's step failed. The clock moves before the catalog is
// written, so on an error the caller has to roll back, or the clock would stand for a value that
// was never stored.
Result<void, LibraryError> apply_op(Connection& conn, const Op& op, ApplyStats& stats) {
  const OpField f = op.value.field();
  if (!written_by_log(op.entity.kind)) {
    if (auto before_gate = appliers::applier_for(op.entity.kind).before_gate) VORNELIC_TRY_VOID(before_gate(conn, op));
  }

  // A setting is held to the same bounds wherever it was made: another device's
  // op past them is refused before its clock counts, as this device's own write is.
  if (!apply::check_setting_op(op.entity, op.value)) {
    ++stats.refused;
    return {};
  }
  const std::string entity = op.entity.format();
  // The clock also counts for an op that ends up waiting, so an older op on the same field
  // arriving meanwhile is stale and cannot take its place.
  if (!VORNELIC_TRY(store::upsert_field_clock(conn, entity, as_str(f), op.hlc, op.value.precedence()))) {
    ++stats.stale;
    return {};
  }
  if (VORNELIC_TRY(apply_to_catalog(conn, op))) {
    ++stats.applied;
    // Announcements are counted twice on purpose of the two totals: once in applied and once here.
    if (op.entity.kind == EntityKind::derived) ++stats.artifacts;
  } else {
    auto text = VORNELIC_TRY(op.to_json());
    VORNELIC_TRY_VOID(store::put_pending(conn, entity, as_str(f), text, static_cast<std::uint64_t>(util::now_unix_ms())));
    ++stats.waiting;
  }
  // Refused and stale settings returned earlier, so they do not raise this flag.
  if (op.entity.kind == EntityKind::setting) stats.settings_changed = true;
  return {};
}

// The inverse of the asset writes above. A missing rating, trash time or edit stack still gives a
// value, one that clears the field; an empty result means the field is not one of these four or
// its stack does not decode.
std::optional<OpValue> asset_state_ops(const AssetClockRow& row) {
  if (row.field == "favorite") return OpValue::favorite(row.favorite != 0);
  if (row.field == "rating") {
    if (!row.rating) return OpValue::rating(std::nullopt);
    // The column is a signed 64-bit integer but the op holds 32 unsigned bits, so a stored -1
    // comes out as 0.
    return OpValue::rating(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*row.rating, 0, 0xFFFFFFFFll)));
  }
  if (row.field == "deleted_at") return OpValue::deleted_at(row.deleted_at);
  if (row.field == "edit_stack") {
    if (!row.stack_json) return OpValue::edit_stack(std::nullopt);
    auto stack = editor::EditStack::from_json(*row.stack_json);
    if (!stack) {
      log::warn("vornelic_core::oplog::snapshot_writer", "op log: a stored edit stack could not be decoded", {{"error", stack.error()}});
      return std::nullopt;
    }
    return OpValue::edit_stack(std::move(*stack));
  }
  return std::nullopt;
}

}  // namespace apply

namespace store {

namespace {

// Waiting rows that name an asset here, and rows of a face here whose entity
// has its person among them: what a drain applies.
std::string asset_here(std::string_view p) {
  // SQLite counts characters from 1, so position 7 follows the six characters of 'asset:'. unhex
  // gives NULL for text that is not hex, which matches no asset.
  return fmt::format("({0}.entity LIKE 'asset:%' AND EXISTS (SELECT 1 FROM main.assets\n"
                     "   WHERE original_hash = unhex(substr({0}.entity, 7))))", p);
}
std::string face_here(std::string_view from, std::string_view p) {
  // Position 6 follows 'face:'. Without a face_person row in the same table, the face's other rows
  // go on waiting.
  return fmt::format("(substr({1}.entity, 6) IN (SELECT id FROM main.faces) AND EXISTS (\n"
                     "   SELECT 1 FROM {0} q WHERE q.entity = {1}.entity AND q.field = 'face_person'))", from, p);
}

}  // namespace

// The two sources end differently. For this catalog's own table, rows that were read are deleted
// and the rest stay put. For another table, the source is left alone and rows that cannot be
// applied yet are inserted into main.sync_pending.
Result<std::uint64_t, LibraryError> drain_pending(Connection& conn, std::string_view from) {
  // Also picks the join below. The inner join skips rows without an asset, and SQLite keeps the
  // left table of a CROSS JOIN as the outer loop, so waiting rows drive the look-ups. The left
  // join returns those rows too, with a NULL id.
  const bool here = from == kPendingTable;
  // One scan in (entity, field) order per kind, an asset's rows with its local
  // id, rowid and hash, instead of a look-up, a take and a second look-up per
  // entity. Rows read from elsewhere come whether or not their asset is here:
  // those without one are copied in to wait as they are read (unless they name
  // a face here, which the face scan takes).
  auto assets = VORNELIC_TRY(prepare(conn, fmt::format(
      "SELECT p.entity, p.op_json, a.id, a.original_hash, a.rowid, p.field,\n"
      "  CASE WHEN a.id IS NULL THEN {2} ELSE 0 END\n"
      "FROM {0} p {1} main.assets a ON a.original_hash = unhex(substr(p.entity, 7))\n"
      "WHERE p.entity LIKE 'asset:%'\n"
      "ORDER BY p.entity, p.field", from, here ? "CROSS JOIN" : "LEFT JOIN", face_here(from, "p"))));
  // The NULL columns give both scans the same layout, and the NULL id sends these rows to the
  // general writer. The last condition leaves out rows the asset scan already took.
  auto faces = VORNELIC_TRY(prepare(conn, fmt::format(
      "SELECT p.entity, p.op_json, NULL, NULL, NULL, NULL, 0 FROM {0} p WHERE {1} AND NOT {2}\n"
      "ORDER BY p.entity, p.field", from, face_here(from, "p"), asset_here("p"))));
  auto wait = VORNELIC_TRY(prepare(conn,
      "INSERT INTO main.sync_pending (entity, field, op_json, queued_ms)\n"
      "VALUES (?1, ?2, ?3, CAST(strftime('%s', 'now') AS INTEGER) * 1000)"));
  std::uint64_t count = 0;
  std::vector<std::string> drained;
  apply::AssetWrites writes;
  for (Statement* st : {&assets, &faces}) {
    while (VORNELIC_TRY(step(*st))) {
      // Happens only when reading from elsewhere. Column 6 marks rows that also name a face here;
      // they are passed over so the face scan can apply them instead of having them wait.
      if (st == &assets && st->is_null(2)) {
        if (st->column_int64(6) != 0) continue;
        wait.bind(1, st->column_text(0)).bind(2, st->column_text(5)).bind(3, st->column_text(1));
        VORNELIC_TRY_VOID(run(wait));
        wait.reset();
        continue;
      }
      std::string entity = st->column_text(0);
      // Rows arrive sorted by entity, so comparing with the last name is enough to avoid repeats.
      // Noted before decoding, so an unreadable op leaves the table as well instead of being
      // logged at each drain.
      if (here && (drained.empty() || drained.back() != entity)) drained.push_back(std::move(entity));
      auto op = Op::from_json(st->column_text(1));
      if (!op) {
        log::warn(kStoreTarget, "a waiting op could not be decoded", {{"error", op.error()}});
        continue;
      }
      ++count;
      // The row's own asset, as the scan found it; an op naming another is
      // written as any op is, after the writes gathered before it.
      const auto hash = st->column_blob_view(3);
      const OpField f = op->value.field();
      // The shortcut needs an op about the very asset the join found. File additions and removals
      // are kept out because they write path tables, not the asset row.
      if (!st->is_null(2) && op->entity.kind == EntityKind::asset && f != OpField::file_added &&
          f != OpField::file_removed && std::ranges::equal(hash, op->entity.hash.bytes)) {
        if (auto column = apply::asset_column(op->value)) {
          writes.add(st->column_int64(4), *column);
          continue;
        }
        // Reached by edit stacks, which go to another table than the gathered columns, so no flush
        // is needed first. An id that does not parse falls through to the general writer.
        if (auto id = Uuid::parse(st->column_text(2))) {
          VORNELIC_TRY_VOID(apply::apply_asset_fields(conn, op->value, *id, op_time(*op)));
          continue;
        }
      }
      if (!writes.empty()) VORNELIC_TRY_VOID(writes.flush(conn));
      (void)VORNELIC_TRY(apply::apply_to_catalog(conn, *op));
    }
    // Asset columns must be in place before the face scan starts.
    if (!writes.empty()) VORNELIC_TRY_VOID(writes.flush(conn));
  }
  if (here) {
    // Deleting by entity covers all its fields, since the scan read each waiting row of a matched
    // entity. It comes after both scans so that they do not read a table that is shrinking.
    auto del = VORNELIC_TRY(prepare(conn, "DELETE FROM sync_pending WHERE entity = ?1"));
    for (const auto& entity : drained) {
      del.bind(1, entity);
      VORNELIC_TRY_VOID(run(del));
      del.reset();
    }
    return count;
  }
  // Rows read from elsewhere were never here: only what still waits is copied in.
  VORNELIC_TRY_VOID(conn.exec(fmt::format(
      "INSERT INTO main.sync_pending (entity, field, op_json, queued_ms)\n"
      "  SELECT entity, field, op_json, CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM {0} p\n"
      "  WHERE p.entity NOT LIKE 'asset:%' AND NOT {1}", from, face_here(from, "p"))));
  // Rows put aside to wait are not part of this number.
  return count;
}

}  // namespace store
}  // namespace vornelic::oplog
