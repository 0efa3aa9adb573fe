// library_watch on a library on a local disk: files copied in from outside and
// deleted outside reach the catalog while the watch runs, and the watch ends
// when another library is opened. Watcher batches turned into folders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "app/commands/library_job.h"
#include "app/commands/sync_scan.h"
#include "core/runtime/runtime.h"
#include "core/library/share_link.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using Harness = testing::HomeHarness;
using import::reconcile::FolderScope;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Polls the catalog until `sql` gives `want` (at most 20 s).
bool reaches(library::db::Pool& pool, const std::string& sql, std::int64_t want) {
  for (int i = 0; i < 200; ++i) {
    if (vornelic::testing::query_int(pool, sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(WatchCommand, TheCatalogFollowsTheFolderUntilAnotherLibraryOpens) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  const fs::path root = library->root;
  fs::create_directories(root / "2024");

  auto watch = std::async(std::launch::async, [&] {
    return h.call("library_watch", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:9"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the watch set up its watches

  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(h.dir / "outside/a.jpg", jpeg);
  vornelic::testing::write_text(h.dir / "outside/b.jpg", jpeg + "b");
  fs::copy(h.dir / "outside", root / "2024/copied", fs::copy_options::recursive);
  EXPECT_TRUE(reaches(*library->pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NULL", 2));
  fs::remove(root / "2024/copied/a.jpg");
  EXPECT_TRUE(reaches(*library->pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NOT NULL", 1));

  bool finished = false;
  for (const auto& [id, message] : h.view->copy()) finished = finished || (id == 9 && message["type"] == "finished");
  EXPECT_TRUE(finished);

  // Another library: the watch of the first one ends with null.
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Reply ended = watch.get();
  EXPECT_TRUE(ended.ok) << text_of(ended);
  EXPECT_TRUE(ended.value.is_null()) << text_of(ended);
}

// A watch lasts as long as the library: it must hold none of the runtime's task
// workers, which the passes it starts (and every other command) need.
TEST(WatchCommand, AnOpenWatchHoldsNoTaskWorker) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto watch = std::async(std::launch::async, [&] {
    return h.call("library_watch", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:13"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // One job per task worker: each starts only if the watch left its worker free.
  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t started = 0;
    bool release = false;
  };
  auto held = std::make_shared<Held>();
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i)
    asio::post(runtime::global().executor(), [held] {
      std::unique_lock g(held->lock);
      ++held->started;
      held->changed.notify_all();
      held->changed.wait(g, [&] { return held->release; });
    });
  bool all_started = false;
  {
    std::unique_lock g(held->lock);
    all_started = held->changed.wait_for(g, std::chrono::seconds(20), [&] { return held->started == workers; });
    held->release = true;
    held->changed.notify_all();
  }
  EXPECT_TRUE(all_started);

  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(watch.get().ok);
}

// A network volume: other machines' changes raise no inotify event here, so
// the watch follows the folder through its timed passes (the library's clock
// is the test's).
TEST(WatchCommand, ANetworkVolumeLibraryIsFollowedByTimedPasses) {
  Harness h;
  auto device = vornelic::testing::make_device(h.dir / "local");
  h.state.set_device(device.context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  library->on_network_volume = true;
  const fs::path root = library->root;
  auto& pool = *library->pool;
  // Written by other devices before this watch began: no event will ever come.
  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(root / "named/a.jpg", jpeg);
  vornelic::testing::write_text(root / "unnamed/b.jpg", jpeg + "b");
  vornelic::testing::exec_sql(pool, "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('named/a.jpg', 1)");

  auto watch = std::async(std::launch::async, [&] {
    return h.call("library_watch", R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:11"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the watch take its start time
  // Five seconds on, the path another device named is taken in by the short
  // pass, which looks at nothing else.
  device.clock->now += 5'000;
  EXPECT_TRUE(reaches(pool, "SELECT COUNT(*) FROM sync_added_paths", 0));
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM assets WHERE original_path = 'named/a.jpg'"), 1);
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM assets"), 1);

  // An outage of the share: once it answers again, the next tick runs a full pass.
  {
    std::lock_guard guard(library->share_link_lock);
    library->share_link.link = library::share_link::Link::Offline;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let a tick see it down
  library::share_link::set_state(*library, true);
  EXPECT_TRUE(reaches(pool, "SELECT COUNT(*) FROM assets WHERE original_path = 'unnamed/b.jpg'", 1));

  // Ten minutes on, the next full pass; it finds b where it was recorded missing.
  vornelic::testing::exec_sql(pool, "UPDATE assets SET missing_since = 1 WHERE original_path = 'unnamed/b.jpg'");
  device.clock->now += 600'000;
  EXPECT_TRUE(reaches(pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NULL", 2));

  int finished = 0;
  for (const auto& [id, message] : h.view->copy())
    if (id == 11 && message["type"] == "finished") ++finished;
  EXPECT_EQ(finished, 3);

  library.reset();
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Reply ended = watch.get();
  EXPECT_TRUE(ended.ok) << text_of(ended);
  EXPECT_TRUE(ended.value.is_null()) << text_of(ended);
}

// A folder reconcile waiting for its turn while the user opens another library
// is dropped: it must not run on the library opened meanwhile.
TEST(WatchCommand, AReconcileThatWaitedPastALibrarySwitchDoesNothing) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  const std::uint64_t generation = h.state.library_generation();
  std::optional<commands::LibraryJob> other(std::in_place, h.state.folder_scan_running);
  ASSERT_TRUE(other->held());
  auto waiting = std::async(std::launch::async, [&] {
    return sync::reconcile_folders(h.state, std::nullopt, generation, 0, Channel(12, h.view));
  });

  ASSERT_TRUE(h.call("library_create", R"({"path": ")" + (h.dir / "second").string() + R"("})").ok);
  auto second = h.state.library();
  ASSERT_NE(h.state.library_generation(), generation);
  vornelic::testing::write_text(second->root / "x.jpg", vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20));
  other.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto done = waiting.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->has_value());
  EXPECT_EQ(vornelic::testing::query_int(*second->pool, "SELECT COUNT(*) FROM assets"), 0);
  for (const auto& [id, message] : h.view->copy()) EXPECT_NE(id, 12u);
}

TEST(WatchCommand, BatchesBecomeTheFoldersToLookAt) {
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / "a/new");
  vornelic::testing::write_text(root / "a/file.jpg", "x");
  using Kind = scan::WatchOutcome::Kind;
  auto scopes = [](std::vector<FolderScope> v) { return std::optional<std::vector<FolderScope>>(std::move(v)); };
  struct Case {
    const char* what;
    scan::WatchOutcome outcome;
    std::optional<std::vector<FolderScope>> want;
  };
  const Case cases[] = {
      {"a file: its folder alone", {Kind::Paths, {root / "a/file.jpg"}}, scopes({{"a", false}})},
      {"a new folder covers its files", {Kind::Paths, {root / "a/new", root / "a/new/x.jpg"}}, scopes({{"a/new", true}})},
      {"a vanished entry: its folder and itself", {Kind::Paths, {root / "gone"}}, scopes({{"", false}, {"gone", true}})},
      {"hidden names are skipped", {Kind::Paths, {root / ".vornelic/x"}}, scopes({})},
      {"a rescan: everything", {Kind::RescanAll, {}}, std::nullopt},
      {"the root itself: everything", {Kind::Paths, {root}}, std::nullopt},
      {"outside the root: everything", {Kind::Paths, {dir / "elsewhere/x.jpg"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = sync::folders_of(root, c.outcome);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.what;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].prefix, (*c.want)[i].prefix) << c.what;
      EXPECT_EQ((*got)[i].recursive, (*c.want)[i].recursive) << c.what;
    }
  }
  std::vector<fs::path> many;
  for (int i = 0; i < 70; ++i) many.push_back(root / ("f" + std::to_string(i)) / "x.jpg");
  EXPECT_FALSE(sync::folders_of(root, {Kind::Paths, many})) << "more than 64 folders: everything";
}

}  // namespace
}  // namespace vornelic::app
