#pragma once
// A thin watcher of one library folder over inotify: one watch per folder
// (never through a link, never in ignored or hidden folders), folders that
// appear are watched as they come, and a queue that overflowed asks for one
// rescan of everything. Events are handed out in debounced batches.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/scan/watch_filter.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::scan {

// A batch ends once no event came for this long.
inline constexpr std::chrono::milliseconds kWatchDebounce{500};

// Ends a watcher's wait early, from any thread (an eventfd). Without one (the
// kernel refused it) wake() does nothing and waits run to their limit.
class WatchWake {
 public:
  WatchWake();
  void wake() const;
  int fd() const { return fd_.get(); }
  void clear() const;  // takes the wake, so that the next wait waits again

 private:
  util::UniqueFd fd_;
};

class FolderWatcher {
 public:
  // Fails with the display text of the cause (no inotify instance, or the
  // root cannot be watched).
  // With `changed_since` (wall ms), the folders it watches whose entries
  // changed at or after that time are kept for changed_folders().
  [[nodiscard]] static Result<std::unique_ptr<FolderWatcher>, std::string> start(
      const std::filesystem::path& root, std::optional<std::int64_t> changed_since = std::nullopt);

  // Waits at most `limit` for a first event, then gathers events until the
  // debounce passes quietly; none when nothing came within `limit`. A wake
  // ends the wait at once (with what was gathered, if anything).
  std::optional<WatchBatch> next(std::chrono::milliseconds limit, const WatchWake* wake = nullptr);

  // Watches one more tree of the root that start() leaves out (a hidden
  // folder), its folders as they come too; false when it cannot be watched.
  bool watch_folder(const std::filesystem::path& folder);

  std::size_t watched_folders() const { return folders_.size(); }
  // Of the folders start() watched, those changed since its time, root first,
  // each with whether all beneath it is new there (a folder moved in keeps the
  // times of what it holds).
  const std::vector<std::pair<std::filesystem::path, bool>>& changed_folders() const { return changed_; }

 private:
  explicit FolderWatcher(util::UniqueFd fd, std::filesystem::path root) : fd_(std::move(fd)), root_(std::move(root)) {}
  void watch_tree(const std::filesystem::path& folder, WatchBatch* batch);
  void note_if_changed(const std::filesystem::path& folder, const struct stat& st);
  bool read_events(WatchBatch& batch);  // false when nothing was waiting

  util::UniqueFd fd_;
  std::filesystem::path root_;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  std::optional<std::int64_t> changed_since_{};
  std::vector<std::pair<std::filesystem::path, bool>> changed_{};
};

}  // namespace vornelic::scan
