#pragma once
// The journal: the only way a decision taken on this device changes replicated
// catalog state. Each decision becomes one clocked op; the catalog change, the
// outbox row and the field clock commit or roll back together, so no op leaves
// this device unless the transaction that made it committed.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/device_context.h"
#include "core/library/error.h"
#include "core/library/settings.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

// The library's clock and this device's id in the library.
struct StampContext {
  const library::Clock& clock;
  Uuid device;
};

// Library settings journal their changes as "setting" ops through this.
class SettingOps final : public library::SettingJournal {
 public:
  explicit SettingOps(StampContext ctx) : ctx_(ctx) {}
  [[nodiscard]] Result<void, LibraryError> record_setting(Connection& tx, std::string_view key,
                                                          const std::optional<json::Value>& value) const override;

 private:
  StampContext ctx_;
};

struct AssetFieldChange {
  OpValue value;                // "favorite", "rating", "deleted_at" or "edit_stack"
  std::vector<Uuid> asset_ids;  // applied in list order
  std::int64_t at_ms = 0;       // becomes an edit stack's updated_at
};

namespace journal {

// Ticks the stored clock for one local op and returns the new reading.
[[nodiscard]] Result<Hlc, LibraryError> next_hlc(Connection& conn, const Uuid& device, std::uint64_t now);

// Journals one op and applies it through the gate, in the caller's transaction.
[[nodiscard]] Result<void, LibraryError> record_op(Connection& tx, const StampContext& ctx, EntityKey entity,
                                                   OpValue value);
// Journals one op and raises its field clock; the caller wrote the rows itself.
[[nodiscard]] Result<void, LibraryError> record_ops(Connection& tx, const StampContext& ctx, const EntityKey& entity,
                                                    const OpValue& value);
// Journals several ops in order, each as record_op does (its own tick of the
// clock, its outbox row, its field clock), and gives back those that passed the
// gate, in order, for the caller to apply: one catalog statement can then
// write what many ops decided.
[[nodiscard]] Result<std::vector<Op>, LibraryError> stamp_ops(Connection& tx, const StampContext& ctx,
                                                              std::vector<std::pair<EntityKey, OpValue>> ops);
// Writes one asset field on every listed asset and journals it, in a transaction
// of its own; the first failure rolls back the whole list.
[[nodiscard]] Result<void, LibraryError> record_asset_ops(library::db::Pool& pool, const StampContext& ctx,
                                                          const AssetFieldChange& change);
// The same on a connection the caller holds (no transaction open on it).
[[nodiscard]] Result<void, LibraryError> record_asset_ops(Connection& conn, const StampContext& ctx,
                                                          const AssetFieldChange& change);

}  // namespace journal
}  // namespace vornelic::oplog
