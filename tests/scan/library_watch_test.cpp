// The folder watch's rules with passes that only record what they were asked:
// on a network volume which timed pass each tick runs (named paths every five
// seconds while any wait, the whole library every ten minutes and after an
// outage, nothing while another library job runs); on a local disk the changed
// folders, a pass for a change that waits behind another job, a failing pass
// that ends the watch, and a library switch that ends it at once. The test
// waits on the runner's turns; a short tick only makes the turns come sooner.
#include "core/scan/library_watch.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/library/library.h"
#include "core/library/share_link.h"
#include "core/util/unix_time.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kLimit{20'000};

class RecordingPasses final : public WatchPasses {
 public:
  Result<void, std::string> run(const std::shared_ptr<library::Library>&, const WatchPass& what,
                                jobs::PassContext& pass) override {
    std::lock_guard guard(lock_);
    ran_.push_back(what);
    pass.emit({{"type", "finished"}});
    if (failure_) return fail(*failure_);
    return {};
  }
  // The passes since the last call.
  std::vector<WatchPass> taken() {
    std::lock_guard guard(lock_);
    return std::exchange(ran_, {});
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    failure_ = std::move(text);
  }

 private:
  std::mutex lock_;
  std::vector<WatchPass> ran_;
  std::optional<std::string> failure_;
};

struct WatchedLibrary {
  vornelic::testing::TempDir dir;
  vornelic::testing::SyncDevice device{dir / "local", dir / "lib"};
  std::shared_ptr<library::Library>& library = device.library;
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  RecordingPasses passes;
  std::future<Result<void, std::string>> watch;

  void start() {
    const std::uint64_t before = runner.turns_done();
    WatchRequest request;
    request.library = [this](std::uint64_t epoch) {
      return runner.epoch() == epoch ? library : std::shared_ptr<library::Library>();
    };
    request.timing.tick = 10ms;
    watch = std::async(std::launch::async, [this, request] { return watch_library(runner, passes, request); });
    ASSERT_TRUE(runner.wait_for_turns(before + 1, kLimit));
  }
  // Two more turns: the one under way may have looked before the change the
  // test just made, the one after it has seen it.
  std::vector<WatchPass> after_a_tick() {
    EXPECT_TRUE(runner.wait_for_turns(runner.turns_done() + 2, kLimit));
    return passes.taken();
  }
  void advance(std::uint64_t ms) { device.device.clock->now += ms; }
  Result<void, std::string> end() {
    runner.next_epoch();
    EXPECT_EQ(watch.wait_for(kLimit), std::future_status::ready);
    return watch.get();
  }
};

using Kind = WatchPass::Kind;
const WatchPass kNamed{Kind::named, {}};
const WatchPass kWhole{Kind::whole, {}};
using Passes = std::vector<WatchPass>;

TEST(LibraryWatch, TimedPassesOfANetworkVolume) {
  WatchedLibrary w;
  w.library->sync.on_network_volume = true;
  vornelic::testing::exec_sql(*w.library->pool,
                              "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('named/a.jpg', 1)");
  w.start();
  EXPECT_EQ(w.after_a_tick(), Passes{}) << "nothing is due at the start";
  w.advance(4'999);
  EXPECT_EQ(w.after_a_tick(), Passes{});
  w.advance(1);
  EXPECT_EQ(w.after_a_tick(), Passes{kNamed}) << "five seconds on, the named paths";
  EXPECT_EQ(w.after_a_tick(), Passes{}) << "still waiting, but five seconds have not passed again";

  // Ten minutes on while another library job runs: skipped until it ends.
  vornelic::testing::exec_sql(*w.library->pool, "DELETE FROM sync_added_paths");
  auto other = w.runner.try_hold(jobs::PassKind::library);
  ASSERT_TRUE(other);
  w.advance(600'000);
  EXPECT_EQ(w.after_a_tick(), Passes{});
  other.reset();
  EXPECT_EQ(w.after_a_tick(), Passes{kWhole});
  EXPECT_EQ(w.after_a_tick(), Passes{});

  // An outage: nothing runs against a share that does not answer, and the
  // whole library is looked at once it answers again.
  library::share_link::mark_unanswered(*w.library);
  w.advance(600'000);
  EXPECT_EQ(w.after_a_tick(), Passes{});
  library::share_link::set_state(*w.library, true);
  EXPECT_EQ(w.after_a_tick(), Passes{kWhole});
  EXPECT_EQ(w.after_a_tick(), Passes{});

  // An outage over before any tick looked (a starved watch, a short outage).
  library::share_link::mark_unanswered(*w.library);
  library::share_link::set_state(*w.library, true);
  EXPECT_EQ(w.after_a_tick(), Passes{kWhole});
  EXPECT_EQ(w.after_a_tick(), Passes{});

  EXPECT_TRUE(w.end());
}

// Waits turn by turn (at most 60) for a pass; the passes taken meanwhile.
Passes first_passes(WatchedLibrary& w) {
  Passes got;
  for (int i = 0; i < 60 && got.empty(); ++i) {
    EXPECT_TRUE(w.runner.wait_for_turns(w.runner.turns_done() + 1, kLimit));
    got = w.passes.taken();
  }
  return got;
}

TEST(LibraryWatch, ChangedFoldersOfALocalDisk) {
  WatchedLibrary w;
  const fs::path root = w.library->root;
  fs::create_directories(root / "2024");
  w.start();

  vornelic::testing::write_text(root / "2024/a.jpg", "a");
  const Passes flat = first_passes(w);
  ASSERT_FALSE(flat.empty());
  for (const WatchPass& pass : flat) EXPECT_EQ(pass, (WatchPass{Kind::folders, {{"2024", false}}}));

  // A pass for a change waits for the library job before it, then runs.
  auto other = w.runner.try_hold(jobs::PassKind::library);
  ASSERT_TRUE(other);
  vornelic::testing::write_text(root / "2025/b.jpg", "b");
  ASSERT_TRUE(w.runner.wait_for_status(
      jobs::PassKind::library, [](const jobs::PassStatus& s) { return s.waiting == 1; }, kLimit));
  EXPECT_EQ(w.passes.taken(), Passes{});
  other.reset();
  const Passes whole_folder = first_passes(w);
  ASSERT_FALSE(whole_folder.empty());
  EXPECT_EQ(whole_folder.front(), (WatchPass{Kind::folders, {{"2025", true}}}));

  // Another library: the watch ends at once, however long its tick.
  EXPECT_TRUE(w.end());
}

// On a local disk another device's op files coming are pulled at once, with
// no reconcile and a message for the page; this device's own are not.
TEST(LibraryWatch, AnotherDevicesOpsOnALocalDiskArePulledAsTheyCome) {
  WatchedLibrary w;
  std::mutex lock;
  std::vector<std::string> messages;
  const std::uint64_t before = w.runner.turns_done();
  WatchRequest request;
  request.library = [&w](std::uint64_t epoch) {
    return w.runner.epoch() == epoch ? w.library : std::shared_ptr<library::Library>();
  };
  request.events = [&](const nlohmann::ordered_json& m) {
    std::lock_guard guard(lock);
    messages.push_back(m.dump());
  };
  request.timing.tick = 10ms;
  w.watch = std::async(std::launch::async, [&w, request] { return watch_library(w.runner, w.passes, request); });
  ASSERT_TRUE(w.runner.wait_for_turns(before + 1, kLimit));

  vornelic::testing::SyncDevice other{w.dir / "other-local", w.library->root, "other"};
  other.set_setting("grid_size", 3);
  other.flush();
  const auto pulled = [&] {
    std::lock_guard guard(lock);
    return w.library->sync.remote_changes.load() > 0 && !messages.empty();
  };
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!pulled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pulled()) << "another device's segment was not pulled";
  EXPECT_EQ(w.passes.taken(), Passes{}) << "no reconcile runs for op files";
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(messages, std::vector<std::string>{R"({"type":"pulled"})"});
    messages.clear();
  }

  // This device's own flush is no reason to pull.
  const std::uint64_t changes = w.library->sync.remote_changes.load();
  w.device.set_setting("grid_size", 4);
  w.device.flush();
  w.after_a_tick();
  w.after_a_tick();
  EXPECT_EQ(w.library->sync.remote_changes.load(), changes);
  {
    std::lock_guard guard(lock);
    EXPECT_TRUE(messages.empty());
  }
  EXPECT_TRUE(w.end());
}

// Files dropped in after the last whole-library walk began, before the watch is
// in place, raise no event: the watch first looks at the folders that changed
// since, each for its own files (a tree moved in, for all of it). A watch
// started again after one ended does the same from that end.
TEST(LibraryWatch, FilesDroppedInWhileNothingWatchedAreLookedAtFirst) {
  WatchedLibrary w;
  const fs::path root = w.library->root;
  vornelic::testing::write_text(root / "old/x.jpg", "x");
  vornelic::testing::write_text(w.dir / "staged/trip/day 1/e.jpg", "e");
  std::this_thread::sleep_for(2'100ms);  // past the slack a folder's times get
  w.library->sync.tree_walk_started_ms.store(util::now_unix_ms());
  vornelic::testing::write_text(root / "2024/a.jpg", "a");
  vornelic::testing::write_text(root / "b.jpg", "b");
  fs::rename(w.dir / "staged/trip", root / "trip");  // a tree moved in: all of it
  w.start();
  EXPECT_EQ(w.passes.taken(),
            (Passes{WatchPass{Kind::folders, {{"", false}, {"2024", false}, {"trip", true}}}}));

  std::this_thread::sleep_for(2'100ms);
  w.passes.fail_with("the catalog is read-only");
  vornelic::testing::write_text(root / "c.jpg", "c");
  ASSERT_EQ(w.watch.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(w.watch.get());
  w.passes.fail_with(std::nullopt);
  (void)w.passes.taken();
  vornelic::testing::write_text(root / "2025/d.jpg", "d");
  w.start();
  EXPECT_EQ(w.passes.taken(), (Passes{WatchPass{Kind::folders, {{"", false}, {"2025", false}}}}));
  EXPECT_TRUE(w.end());
}

TEST(LibraryWatch, AFailingPassOnALocalDiskEndsTheWatchWithItsText) {
  WatchedLibrary w;
  w.start();
  w.passes.fail_with("the catalog is read-only");
  vornelic::testing::write_text(w.library->root / "c.jpg", "c");
  ASSERT_EQ(w.watch.wait_for(kLimit), std::future_status::ready);
  auto ended = w.watch.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "the catalog is read-only");
}

}  // namespace
}  // namespace vornelic::scan
