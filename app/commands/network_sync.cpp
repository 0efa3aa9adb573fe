// library_sync_status: the link to the shared folder and both change streams,
// with what keeps this device from being in step (a flush that keeps failing,
// lines a peer wrote that this version cannot read, a peer it cannot catch up
// with because the segments it needs are pruned and no snapshot fits, ops refused
// for a clock far ahead, a clock that cannot advance, segments no one can read).
#include "app/commands/commands.h"
#include "core/library/library.h"
#include "core/library/share_link.h"
#include "core/oplog/store.h"

namespace vornelic::app::commands {

CommandResult library_sync_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  const auto link = library::share_link::is_online(*library);
  auto outbox = VORNELIC_TRY(as_reply(oplog::store::outbox_stats(*library->pool)));
  Json out = Json::object();
  out["volume_kind"] = library->sync.on_network_volume ? "network" : "local";
  out["link"] = std::string(library::share_link::name_of(link));
  out["waiting_changes"] = outbox.count;
  // Other devices' changes held until what they name is here: people edits
  // until their face, asset edits until the file.
  const auto pending = VORNELIC_TRY(as_reply(oplog::store::pending_counts(*library->pool)));
  out["waiting_remote"] = Json{{"faces", pending.faces}, {"assets", pending.assets}};
  const std::uint64_t synced = library->sync.synced_at_ms.load();
  if (synced == 0) out["synced_at_ms"] = nullptr;
  else out["synced_at_ms"] = synced;
  out["remote_changes"] = library->sync.remote_changes.load();
  const library::SyncHealth health = library->sync.health.copy();
  // Stuck: ops wait and the last flush failed; they stay on this computer only.
  if (health.flush_failure && outbox.count != 0) {
    Json stuck = Json::object();
    stuck["error"] = health.flush_failure->error;
    stuck["since_ms"] = health.flush_failure->since_ms;
    out["flush_stuck"] = std::move(stuck);
  } else {
    out["flush_stuck"] = nullptr;
  }
  Json unreadable = Json::array();
  for (const auto& [where, lines] : health.undecodable_lines) {
    Json entry = Json::object();
    entry["device"] = where.first.to_string();
    entry["sequence"] = where.second;
    entry["lines"] = lines;
    unreadable.push_back(std::move(entry));
  }
  out["undecodable_lines"] = std::move(unreadable);
  Json ahead = Json::array();
  for (const auto& [where, ops] : health.ahead_of_clock) {
    Json entry = Json::object();
    entry["device"] = where.first.to_string();
    entry["sequence"] = where.second;
    entry["ops"] = ops;
    ahead.push_back(std::move(entry));
  }
  out["ahead_of_clock"] = std::move(ahead);
  // Entries at a segment's number that no reader can read as one.
  Json refused = Json::array();
  for (const auto& [where, cause] : health.unreadable_segments) {
    Json entry = Json::object();
    entry["device"] = where.first.to_string();
    entry["sequence"] = where.second;
    entry["cause"] = cause;
    refused.push_back(std::move(entry));
  }
  out["unreadable_segments"] = std::move(refused);
  // A clock at the top of its range takes no further change: say so, not only
  // in the failed command.
  {
    auto conn = VORNELIC_TRY(as_reply(library->pool->acquire()));
    const auto stored = VORNELIC_TRY(as_reply(oplog::store::load_clock(*conn, library->op_device)));
    if (!oplog::tick(stored.wall_ms, stored.counter, library->op_device, library->clock->now_ms()))
      out["clock_exhausted"] = library::LibraryError::clock_exhausted().display();
    else
      out["clock_exhausted"] = nullptr;
  }
  // Segments this catalog needs are pruned and no snapshot has its version.
  Json blocked = Json::array();
  for (const auto& block : health.cannot_catch_up) {
    Json entry = Json::object();
    entry["device"] = block.device.to_string();
    entry["needed_segment"] = block.needed_segment;
    entry["first_segment"] = block.first_segment;
    entry["catalog_version"] = block.catalog_version;
    entry["snapshot_versions"] = block.snapshot_versions;
    blocked.push_back(std::move(entry));
  }
  out["cannot_catch_up"] = std::move(blocked);
  return out;
}

}  // namespace vornelic::app::commands
