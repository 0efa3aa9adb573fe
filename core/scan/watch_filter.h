#pragma once
// Which batches of folder-watcher events concern the library's media: changes
// inside the hidden folder or any ignored folder do not.
#include <filesystem>
#include <string>
#include <vector>

namespace vornelic::scan {

enum class WatchEventKind { Access, Create, Modify, Remove, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::vector<std::filesystem::path> paths{};
  bool rescan = false;  // the watcher lost events and asks for a full rescan
};

// One debounced batch: its events, or the watcher's errors instead.
struct WatchBatch {
  std::vector<WatchEvent> events{};
  std::vector<std::string> errors{};
};

struct WatchOutcome {
  enum class Kind { RescanAll, NothingRelevant, Paths };
  Kind kind = Kind::NothingRelevant;
  std::vector<std::filesystem::path> paths{};  // for Paths, in event order

  bool operator==(const WatchOutcome&) const = default;
};

// Errors or a rescan flag: rescan everything. Otherwise the paths of every
// create, modify or remove event that names at least one relevant path (outside
// the root, or below it through UTF-8, visible, not ignored components only).
WatchOutcome relevant_watch_paths(const std::filesystem::path& root, const WatchBatch& batch);

}  // namespace vornelic::scan
