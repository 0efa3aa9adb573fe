#pragma once
// The two decisions about starting a catalog from a snapshot: whether this catalog
// can still follow the share file by file, and which snapshot leaves no gap.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/oplog/hlc.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

struct SnapshotVector {
  std::uint64_t catalog_version = 0;
  std::map<Uuid, std::uint64_t> devices;  // device -> last operation file included
};

struct ListedSnapshot {
  Hlc key;
  SnapshotVector vector;
};

using Cursors = std::map<Uuid, std::uint64_t>;
// Device folder on the share -> lowest sequence number present there.
using FirstSegments = std::map<Uuid, std::uint64_t>;

namespace bootstrap {

// True when some device's next needed file has been pruned from the share.
bool snapshot_needed(const Cursors& cursors, const FirstSegments& first);
// True when the snapshot matches this catalog's version and leaves no gap.
bool snapshot_usable(const ListedSnapshot& snapshot, std::uint64_t catalog_version, const FirstSegments& first);
// The usable snapshot with the greatest key (of equal keys the later listed).
std::optional<ListedSnapshot> newest_snapshot(const std::vector<ListedSnapshot>& snapshots,
                                              std::uint64_t catalog_version, const FirstSegments& first);

}  // namespace bootstrap
}  // namespace vornelic::oplog
