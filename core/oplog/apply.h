#pragma once
// Every op, local or remote, reaches the catalog through apply_op: its kind's
// pre-gate step (an album deletion clearing older members), the last-writer-wins
// gate on the field clock, then the catalog write (the log's own kinds here, the
// others through their registered applier), or a wait in sync_pending for an
// asset or face this catalog lacks.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "core/util/result.h"

namespace vornelic::oplog {

struct ApplyStats {
  std::uint64_t applied = 0;    // catalog write ran
  std::uint64_t waiting = 0;    // put into sync_pending
  std::uint64_t stale = 0;      // refused by the gate
  std::uint64_t artifacts = 0;  // applied "artifacts_written" announcements
  std::uint64_t refused = 0;    // settings past the bounds every device keeps (check_setting)
  bool settings_changed = false;
};

// The op's wall time as stored in tables (clamped to 2^63-1).
std::int64_t op_time(const Op& op);

namespace apply {

// Logs an op whose field belongs to another entity kind (it is then ignored).
void warn_other_entity(const Op& op);

// Nothing unless a setting op's key or value passes the bounds every device
// keeps (library::check_setting); a refusal is logged.
[[nodiscard]] Result<void, LibraryError> check_setting_op(const EntityKey& entity, const OpValue& value);

[[nodiscard]] Result<void, LibraryError> apply_op(Connection& conn, const Op& op, ApplyStats& stats);
// Writes the op's value; false when the op is about an asset or face this catalog
// does not have (nothing written then).
[[nodiscard]] Result<bool, LibraryError> apply_to_catalog(Connection& conn, const Op& op);
// The assets column that an asset op of favorite, rating or trash time sets,
// with its value; nothing for the other fields.
struct AssetColumn {
  enum Column : std::uint8_t { favorite, rating, deleted_at };
  Column column;
  std::optional<std::int64_t> value;
};
std::optional<AssetColumn> asset_column(const OpValue& value);

// Asset column writes of many assets, applied together in the assets' rowid
// order (a few statements per run of assets, no write where the value is
// already in place), so that a large drain walks the table and its indexes
// once instead of jumping about them. Of two writes of one column of one
// asset the later wins.
class AssetWrites {
 public:
  void add(std::int64_t rowid, const AssetColumn& write);
  bool empty() const { return writes_.empty(); }
  [[nodiscard]] Result<void, LibraryError> flush(Connection& conn);

 private:
  struct Write {
    std::int64_t rowid;
    std::uint32_t seq;
    AssetColumn write;
  };
  std::vector<Write> writes_;
};

// Writes one of the four asset fields of the asset row `asset_id`.
[[nodiscard]] Result<void, LibraryError> apply_asset_fields(Connection& conn, const OpValue& value,
                                                            const Uuid& asset_id, std::int64_t time_ms);
// The value that sets an asset's current value of the row's field (snapshot writer).
std::optional<OpValue> asset_state_ops(const AssetClockRow& row);

}  // namespace apply

namespace store {
inline constexpr std::string_view kPendingTable = "main.sync_pending";
// Applies every waiting op whose asset or face now exists; gives how many it handed
// to the catalog writer. `from` names the table of waiting rows: this catalog's
// (the drained rows leave it), or a snapshot's being started from, whose rows
// that still wait are then copied into this catalog's.
[[nodiscard]] Result<std::uint64_t, LibraryError> drain_pending(Connection& conn,
                                                                std::string_view from = kPendingTable);
}  // namespace store

}  // namespace vornelic::oplog
