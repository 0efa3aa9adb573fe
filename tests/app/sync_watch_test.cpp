// library_watch through the dispatcher: on a local disk files copied in from
// outside and deleted outside reach the catalog while the watch runs; on a
// network volume the timed passes follow the folder; the watch ends when another
// library is opened, and a pass that waited for another job is dropped then.
// The tests wait on the pass runner's turns, never on the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "app/commands/library_job.h"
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
constexpr std::chrono::milliseconds kLimit{20'000};

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Looks after each turn of the watch (at most 60) until `sql` gives `want`.
bool reaches(jobs::PassRunner& runner, library::db::Pool& pool, const std::string& sql, std::int64_t want) {
  for (int i = 0; i < 60; ++i) {
    if (vornelic::testing::query_int(pool, sql) == want) return true;
    if (!runner.wait_for_turns(runner.turns_done() + 1, kLimit)) return false;
  }
  return vornelic::testing::query_int(pool, sql) == want;
}

// Starts library_watch on channel `id` and returns once the watch is set up
// (its first turn is done).
std::future<Reply> start_watch(Harness& h, int id) {
  const std::uint64_t before = h.state.passes().turns_done();
  auto watch = std::async(std::launch::async, [&h, id] {
    return h.call("library_watch",
                  R"({"importerOffsetMinutes": 0, "onEvent": "__CHANNEL__:)" + std::to_string(id) + R"("})");
  });
  EXPECT_TRUE(h.state.passes().wait_for_turns(before + 1, kLimit));
  return watch;
}

TEST(WatchCommand, TheCatalogFollowsTheFolderUntilAnotherLibraryOpens) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  const fs::path root = library->root;
  fs::create_directories(root / "2024");

  auto watch = start_watch(h, 9);
  jobs::PassRunner& runner = h.state.passes();

  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(h.dir / "outside/a.jpg", jpeg);
  vornelic::testing::write_text(h.dir / "outside/b.jpg", jpeg + "b");
  fs::copy(h.dir / "outside", root / "2024/copied", fs::copy_options::recursive);
  EXPECT_TRUE(reaches(runner, *library->pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NULL", 2));
  fs::remove(root / "2024/copied/a.jpg");
  EXPECT_TRUE(reaches(runner, *library->pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NOT NULL", 1));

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
  auto watch = start_watch(h, 13);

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
  library->sync.on_network_volume = true;
  const fs::path root = library->root;
  auto& pool = *library->pool;
  // Written by other devices before this watch began: no event will ever come.
  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(root / "named/a.jpg", jpeg);
  vornelic::testing::write_text(root / "unnamed/b.jpg", jpeg + "b");
  vornelic::testing::exec_sql(pool, "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('named/a.jpg', 1)");

  auto watch = start_watch(h, 11);  // its start time is taken
  jobs::PassRunner& runner = h.state.passes();
  // Five seconds on, the path another device named is taken in by the short
  // pass, which looks at nothing else.
  device.clock->now += 5'000;
  EXPECT_TRUE(reaches(runner, pool, "SELECT COUNT(*) FROM sync_added_paths", 0));
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM assets WHERE original_path = 'named/a.jpg'"), 1);
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM assets"), 1);

  // An outage of the share: once it answers again, the next tick runs a full
  // pass. The library's own poll of the share may find it answering before the
  // watch has looked; the outage counts all the same.
  library::share_link::mark_unanswered(*library);
  ASSERT_TRUE(runner.wait_for_turns(runner.turns_done() + 2, kLimit));
  library::share_link::set_state(*library, true);
  EXPECT_TRUE(reaches(runner, pool, "SELECT COUNT(*) FROM assets WHERE original_path = 'unnamed/b.jpg'", 1));

  // Ten minutes on, the next full pass; it finds b where it was recorded missing.
  vornelic::testing::exec_sql(pool, "UPDATE assets SET missing_since = 1 WHERE original_path = 'unnamed/b.jpg'");
  device.clock->now += 600'000;
  EXPECT_TRUE(reaches(runner, pool, "SELECT COUNT(*) FROM assets WHERE missing_since IS NULL", 2));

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

// A pass for a change waits for the library job running before it; when the
// user opens another library meanwhile it is dropped at once, and it must not
// run on the library opened meanwhile.
TEST(WatchCommand, APassThatWaitedPastALibrarySwitchDoesNothing) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  const fs::path first_root = h.state.library()->root;
  std::optional<commands::LibraryJob> other(std::in_place, h.state.passes());
  ASSERT_TRUE(other->held());
  auto watch = start_watch(h, 12);

  const std::string jpeg = vornelic::testing::gradient_jpeg(h.dir, "g.jpg", 20, 20);
  vornelic::testing::write_text(first_root / "new/x.jpg", jpeg);
  ASSERT_TRUE(h.state.passes().wait_for_status(
      jobs::PassKind::library, [](const jobs::PassStatus& s) { return s.waiting == 1; }, kLimit));

  ASSERT_TRUE(h.call("library_create", R"({"path": ")" + (h.dir / "second").string() + R"("})").ok);
  auto second = h.state.library();
  vornelic::testing::write_text(second->root / "x.jpg", jpeg);
  ASSERT_EQ(watch.wait_for(kLimit), std::future_status::ready) << "the switch ends the wait";
  const Reply ended = watch.get();
  EXPECT_TRUE(ended.ok) << text_of(ended);
  EXPECT_TRUE(ended.value.is_null()) << text_of(ended);
  other.reset();
  EXPECT_EQ(vornelic::testing::query_int(*second->pool, "SELECT COUNT(*) FROM assets"), 0);
  for (const auto& [id, message] : h.view->copy()) EXPECT_NE(id, 12u);
}

}  // namespace
}  // namespace vornelic::app
