/*
 * Stamps decisions made on this device and queues them for the outbox. A decision ticks the stored
 * clock, is encoded as JSON, enters the outbox and meets the field clock of its entity and field.
 * record_op leaves the row change to apply::apply_op, while stamp_op and stamp_ops leave it to
 * their caller. Functions taking a tx never commit, so after an error the caller must roll back,
 * as the clock or outbox may already have changed. record_asset_ops opens and commits its own
 * transaction.
 */
#include "core/oplog/journal.h"

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "core/oplog/store.h"

namespace vornelic::oplog::journal {

// Loads, ticks and saves as one read-modify-write, so it belongs in the same transaction as the op
// that uses the reading. When tick gives nothing, the stored clock stays as it was.
Result<Hlc, LibraryError> next_hlc(Connection& conn, const Uuid& device, std::uint64_t now) {
  Hlc stored = VORNELIC_TRY(store::load_clock(conn, device));
  auto next = tick(stored.wall_ms, stored.counter, device, now);
  if (!next) return fail(LibraryError::clock_exhausted());
  VORNELIC_TRY_VOID(store::save_clock(conn, *next));
  return *next;
}

Result<void, LibraryError> record_op(Connection& tx, const StampContext& ctx, EntityKey entity, OpValue value) {
  // One time reading serves both the tick and the outbox row.
  const std::uint64_t now = ctx.clock.now_ms();
  Hlc hlc = VORNELIC_TRY(next_hlc(tx, ctx.device, now));
  Op op{hlc, std::move(entity), std::move(value)};
  auto text = VORNELIC_TRY(op.to_json());
  VORNELIC_TRY_VOID(store::enqueue_outbox(tx, text, now));
  ApplyStats stats;
  return apply::apply_op(tx, op, stats);
}

namespace {

// Journals one op whose rows the caller writes; gives the stamped op.
Result<Op, LibraryError> stamp_op(Connection& tx, const StampContext& ctx, const EntityKey& entity,
                                  const OpValue& value) {
  // The field clock's answer is dropped below, because callers write their rows whichever way it
  // falls.
  const std::uint64_t now = ctx.clock.now_ms();
  Hlc hlc = VORNELIC_TRY(next_hlc(tx, ctx.device, now));
  (void)VORNELIC_TRY(store::upsert_field_clock(tx, entity.format(), as_str(value.field()), hlc, value.precedence()));
  Op op{hlc, entity, value};
  auto text = VORNELIC_TRY(op.to_json());
  VORNELIC_TRY_VOID(store::enqueue_outbox(tx, text, now));
  return op;
}

}  // namespace

Result<void, LibraryError> record_ops(Connection& tx, const StampContext& ctx, const EntityKey& entity,
                                      const OpValue& value) {
  (void)VORNELIC_TRY(stamp_op(tx, ctx, entity, value));
  return {};
}

Result<std::vector<Op>, LibraryError> stamp_ops(Connection& tx, const StampContext& ctx,
                                                std::vector<std::pair<EntityKey, OpValue>> ops) {
  std::vector<Op> passed;
  // An empty list returns before the clock is read or saved.
  if (ops.empty()) return passed;
  // The stored clock read once and written once: the readings are those of
  // as many calls of next_hlc (each ticking from what the last one stored).
  Hlc hlc = VORNELIC_TRY(store::load_clock(tx, ctx.device));
  for (auto& [entity, value] : ops) {
    const std::uint64_t now = ctx.clock.now_ms();
    // next_hlc would pass the wall time through the database between two ops. The clamp and
    // read_stored repeat that round trip in memory, so the readings stay equal to those of
    // separate calls.
    auto next = tick(read_stored(clamp_to_stored(hlc.wall_ms)), hlc.counter, ctx.device, now);
    if (!next) return fail(LibraryError::clock_exhausted());
    hlc = *next;
    Op op{hlc, std::move(entity), std::move(value)};
    auto text = VORNELIC_TRY(op.to_json());
    VORNELIC_TRY_VOID(store::enqueue_outbox(tx, text, now));
    // An op that does not pass here is still in the outbox and still used up a tick; only the
    // returned list omits it.
    if (VORNELIC_TRY(store::upsert_field_clock(tx, op.entity.format(), as_str(op.value.field()), op.hlc,
                                               op.value.precedence())))
      passed.push_back(std::move(op));
  }
  // A failure inside the loop skips this save while earlier outbox rows are already written, so
  // the caller has to roll back.
  VORNELIC_TRY_VOID(store::save_clock(tx, hlc));
  return passed;
}

Result<void, LibraryError> record_asset_ops(Connection& conn, const StampContext& ctx, const AssetFieldChange& change) {
  if (change.asset_ids.empty()) return {};
  auto tx = library::db::Transaction::immediate(conn);
  if (!tx) return fail(tx.error());
  for (const Uuid& id : change.asset_ids) {
    auto hash = VORNELIC_TRY(store::asset_hash_of(conn, id));
    // Without a content hash no asset key can be built, so the change is applied here but no op is
    // made.
    if (!hash) {
      VORNELIC_TRY_VOID(apply::apply_asset_fields(conn, change.value, id, change.at_ms));
      continue;
    }
    const Op op = VORNELIC_TRY(stamp_op(conn, ctx, EntityKey::asset(*hash), change.value));
    // Another device writes an edit stack's updated_at from the op's time; so
    // does this one, or the row would differ wherever the clock ran ahead of
    // this device's wall clock (after ops from a device whose clock is fast).
    const std::int64_t at = change.value.field() == OpField::edit_stack ? op_time(op) : change.at_ms;
    VORNELIC_TRY_VOID(apply::apply_asset_fields(conn, change.value, id, at));
  }
  VORNELIC_TRY_VOID(tx->commit());
  return {};
}

Result<void, LibraryError> record_asset_ops(library::db::Pool& pool, const StampContext& ctx,
                                            const AssetFieldChange& change) {
  // Checked before acquire so that an empty list takes no connection from the pool.
  if (change.asset_ids.empty()) return {};
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return record_asset_ops(**conn, ctx, change);
}

}  // namespace vornelic::oplog::journal

namespace vornelic::oplog {

Result<void, LibraryError> SettingOps::record_setting(Connection& tx, std::string_view key,
                                                      const std::optional<json::Value>& value) const {
  return journal::record_op(tx, ctx_, EntityKey::setting(std::string(key)), OpValue::setting(value));
}

}  // namespace vornelic::oplog
