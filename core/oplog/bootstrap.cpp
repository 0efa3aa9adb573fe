#include "core/oplog/bootstrap.h"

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

bool snapshot_usable(const ListedSnapshot& snapshot, std::uint64_t catalog_version, const FirstSegments& first) {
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
                                              std::uint64_t catalog_version, const FirstSegments& first) {
  std::optional<ListedSnapshot> best;
  for (const auto& s : snapshots)
    if (snapshot_usable(s, catalog_version, first) && (!best || s.key >= best->key)) best = s;
  return best;
}

}  // namespace vornelic::oplog::bootstrap
