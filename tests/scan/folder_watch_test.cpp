// The folder watcher on real folders: changes in watched and new folders,
// changes within one debounce, a burst past the kernel's queue, and the
// folders it never watches (hidden ones, links).
#include <gtest/gtest.h>

#include <fstream>

#include "core/scan/folder_watch.h"
#include "tests/support/temp_dir.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::write_text;

constexpr std::chrono::seconds kWait{10};

bool names(const WatchBatch& batch, const fs::path& path) {
  for (const auto& e : batch.events)
    for (const auto& p : e.paths)
      if (p == path) return true;
  return false;
}

TEST(FolderWatcher, ChangesInOldAndNewFoldersArriveInDebouncedBatches) {
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / "2024/trip");
  auto watcher = FolderWatcher::start(root);
  ASSERT_TRUE(watcher) << watcher.error();
  EXPECT_EQ((*watcher)->watched_folders(), 3u);

  // Two changes within one debounce: one batch.
  write_text(root / "2024/trip/a.jpg", "a");
  write_text(root / "b.jpg", "b");
  auto batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(names(*batch, root / "2024/trip/a.jpg"));
  EXPECT_TRUE(names(*batch, root / "b.jpg"));
  EXPECT_EQ(relevant_watch_paths(root, *batch).kind, WatchOutcome::Kind::Paths);

  // A folder made now is watched from now on.
  fs::create_directories(root / "new/inner");
  batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(names(*batch, root / "new"));
  write_text(root / "new/inner/c.jpg", "c");
  batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(names(*batch, root / "new/inner/c.jpg"));

  fs::remove(root / "b.jpg");
  batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(names(*batch, root / "b.jpg"));
  EXPECT_EQ(batch->events.back().kind, WatchEventKind::Remove);
}

TEST(FolderWatcher, HiddenFoldersAndLinkedFoldersAreNeverWatched) {
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / ".vornelic/thumbnails");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  auto watcher = FolderWatcher::start(root);
  ASSERT_TRUE(watcher) << watcher.error();
  EXPECT_EQ((*watcher)->watched_folders(), 1u);

  write_text(dir / "outside/x.jpg", "x");
  write_text(root / ".vornelic/thumbnails/t.webp", "t");
  write_text(root / "seen.jpg", "s");
  auto batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(names(*batch, root / "seen.jpg"));
  EXPECT_FALSE(names(*batch, root / "linked/x.jpg"));
  EXPECT_FALSE(names(*batch, root / ".vornelic/thumbnails/t.webp"));
}

TEST(FolderWatcher, ABurstPastTheQueueAsksForOneRescan) {
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  auto watcher = FolderWatcher::start(root);
  ASSERT_TRUE(watcher) << watcher.error();
  std::uint64_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Each file gives a create and a close-after-write; nobody reads meanwhile.
  for (std::uint64_t i = 0; i < limit / 2 + 100; ++i) std::ofstream(root / ("f" + std::to_string(i))) << "x";
  auto batch = (*watcher)->next(kWait);
  ASSERT_TRUE(batch);
  EXPECT_EQ(relevant_watch_paths(root, *batch).kind, WatchOutcome::Kind::RescanAll);
}

}  // namespace
}  // namespace vornelic::scan
