#include "core/oplog/sync_loop.h"

#include <gtest/gtest.h>

#include "core/library/after_open.h"
#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "core/oplog/journal.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"
#include "tests/support/library_host.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/sized_images.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

testing::QuietRunner& testing_runner() {
  static testing::QuietRunner runner;
  return runner;
}

TEST(SyncLoop, FlushIsDueByCountOrAge) {
  constexpr std::uint64_t now = 1'000'000;
  struct Case {
    std::uint64_t count;
    std::optional<std::uint64_t> newest;
    std::uint64_t backoff_until;
    bool due;
  } cases[] = {
      {0, std::nullopt, 0, false},
      {1, now - 1'999, 0, false},
      {1, now - 2'000, 0, true},
      {499, now, 0, false},
      {500, now, 0, true},
      {500, now, now + 1, false},   // backing off
      {1, now - 5'000, now, true},  // the back-off has just ended
      {1, now + 1'999, 0, false},   // stamped slightly ahead after the clock went back
      {1, now + 2'000, 0, true},    // stamped far ahead
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_loop::flush_due(c.count, c.newest, now, c.backoff_until), c.due)
        << c.count << " " << (c.newest ? std::to_string(*c.newest) : "none") << " " << c.backoff_until;
}

struct World {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  testing::TestDevice device = testing::make_device(dir / "home/.local/share/vornelic");
  testing::FakeHost host{&device.context};
  std::shared_ptr<library::Library> library;

  World() {
    auto created = library::library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(created) << created.error();
    library = host.current;
  }
  void journal(int n, int start = 0) {
    auto conn = *library->pool->acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    StampContext ctx{*library->clock, library->op_device};
    for (int i = start; i < start + n; ++i)
      ASSERT_TRUE(journal::record_op(*conn, ctx, EntityKey::setting("k" + std::to_string(i)),
                                     OpValue::setting(json::Value(i))));
    ASSERT_TRUE(tx.commit());
  }
  std::uint64_t waiting() { return store::outbox_stats(*library->pool)->count; }
  std::size_t segments() {
    return writer::list_segment_seqs(library->root, library::device_sync_relative(library->op_device))->size();
  }
};

// Waits until the loop has finished two more turns than now: the one under way
// may have begun before the caller's change, the next one began after it.
void two_more_turns(sync_loop::SyncLoopHandle& loop) {
  const auto from = loop.turns_done();
  ASSERT_TRUE(testing::wait_until(30s, [&] { return loop.turns_done() >= from + 2; }));
}

TEST(SyncLoop, WritesAgedOpsAndFlushesTheRestOnStop) {
  World w;
  w.journal(3);
  auto loop = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  // Not two seconds old yet: they wait.
  two_more_turns(*loop);
  EXPECT_EQ(w.waiting(), 3u);
  w.device.clock->now += 2'000;
  EXPECT_TRUE(testing::wait_until(30s, [&] { return w.waiting() == 0; }));
  EXPECT_EQ(w.segments(), 1u);

  // Fresh ops are not due, but stopping writes them.
  w.journal(2, 3);
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));
  EXPECT_FALSE(loop->abnormal_end());
  EXPECT_EQ(w.waiting(), 0u);
  EXPECT_EQ(w.segments(), 2u);
}

TEST(SyncLoop, KeepsOpsWhileTheShareDoesNotAnswer) {
  World w;
  {
    w.library->sync.link.lock()->link = library::share_link::Link::Offline;
  }
  w.journal(600);
  auto loop = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  two_more_turns(*loop);
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));
  EXPECT_EQ(w.waiting(), 600u);
  EXPECT_EQ(w.segments(), 0u);
}

TEST(SyncLoop, AFailedFlushKeepsTheOpsAndBacksOff) {
  World w;
  w.journal(500);
  // The hidden folder is gone (share unmounted under us): nothing can be written.
  fs::rename(w.library->root / ".vornelic", w.dir / "away");
  testing::LogCapture log;
  auto loop = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  ASSERT_TRUE(testing::wait_until(30s, [&] { return log.count("op log: flush failed, ops stay in the outbox") > 0; }));
  EXPECT_EQ(w.waiting(), 500u);
  // Back again, but the loop waits out its back-off before trying.
  fs::rename(w.dir / "away", w.library->root / ".vornelic");
  two_more_turns(*loop);
  EXPECT_EQ(w.waiting(), 500u);
  EXPECT_EQ(log.count("op log: flush failed, ops stay in the outbox"), 1);
  w.device.clock->now += sync_loop::kBackoffMs;
  EXPECT_TRUE(testing::wait_until(30s, [&] { return w.waiting() == 0; }));
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));
}

std::string setting_of(library::Library& lib, const std::string& key) {
  auto v = lib.settings.get(key);
  return v ? v->dump() : "none";
}

// The loop reads the share once when it starts, on a local disk too; it polls
// only a library on a network volume, and one whose link was down at once.
TEST(SyncLoop, ReadsTheShareAtTheStartAndPollsANetworkLibrary) {
  World w;
  testing::SyncDevice other(w.dir / "other", w.library->root, "other");
  other.set_setting("theme", 5);
  other.flush();
  auto loop = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  // The pull counts its changes once it has applied them all.
  EXPECT_TRUE(testing::wait_until(
      30s, [&] { return setting_of(*w.library, "theme") == "5" && w.library->sync.remote_changes.load() != 0; }));
  EXPECT_EQ(w.library->sync.remote_changes.load(), 1u);
  // No poll follows on a local disk: a later change waits for the next open.
  other.set_setting("theme", 6);
  other.flush();
  two_more_turns(*loop);
  two_more_turns(*loop);
  EXPECT_EQ(setting_of(*w.library, "theme"), "5");
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));

  // On a network volume whose link is down at the start, the first poll comes
  // within a turn: it finds the share, sends what waited and reads what came.
  w.library->sync.on_network_volume = true;
  {
    w.library->sync.link.lock()->link = library::share_link::Link::Offline;
  }
  w.journal(3);
  auto polled = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  EXPECT_TRUE(testing::wait_until(30s, [&] {
    return setting_of(*w.library, "theme") == "6" && w.waiting() == 0 &&
           library::share_link::is_online(*w.library) == library::share_link::Link::Online;
  })) << library::share_link::name_of(library::share_link::is_online(*w.library));
  EXPECT_EQ(w.segments(), 1u);
  polled->notify_stop();
  ASSERT_TRUE(polled->wait_for(5s));
}

}  // namespace
}  // namespace vornelic::oplog

namespace vornelic::oplog {
namespace {

std::string size_of(library::Library& lib, const std::string& id) {
  auto conn = *lib.pool->acquire();
  auto st = *conn->prepare("SELECT coalesce(width, 'NULL') || 'x' || coalesce(height, 'NULL') FROM assets WHERE id = ?1");
  st.bind(1, id);
  EXPECT_TRUE(*st.step());
  return st.column_text(0);
}

// An offline open skips the open's repair; the loop has it run once the share
// answers again, and only then.
TEST(SyncLoop, AnOfflineOpenRunsTheOpenPassesWhenTheShareAnswers) {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "home/.local/share/vornelic");
  device.volume->type = 0x6969;  // NFS: polled
  testing::FakeHost host{&device.context};
  const fs::path root = dir / "mnt/lib";
  ASSERT_TRUE(library::library_boot::create_library(root, host));
  {
    auto conn = *host.current->pool->acquire();
    auto st = *conn->prepare(
        "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at)"
        " VALUES ('unmeasured', 'photo', 'a.png', randomblob(32), 'a.png', 1)");
    ASSERT_TRUE(st.run());
  }
  testing::make_sized_image(root / "a.png", 30, 20);
  host.current.reset();

  // The share is not mounted: an empty mount point.
  fs::rename(root, dir / "away");
  fs::create_directories(root);
  testing::LogCapture log;
  testing::RecordingBoot boot;
  auto status = library::library_boot::library_status(host, boot, 200ms);
  ASSERT_TRUE(status) << status.error();
  auto lib = host.current;
  ASSERT_EQ(library::share_link::is_online(*lib), library::share_link::Link::Unanswered);
  auto loop = sync_loop::start(lib, testing_runner().after_open(), {.turn = 10ms, .poll_interval_ms = 20});
  two_more_turns(*loop);
  two_more_turns(*loop);
  EXPECT_EQ(size_of(*lib, "unmeasured"), "NULLxNULL");
  EXPECT_EQ(lib->sync.open_passes_runs.load(), 0u);

  // Mounted again: the first answered poll brings the link online.
  fs::remove(root);
  fs::rename(dir / "away", root);
  device.clock->now += 1'000;  // the next poll is due
  EXPECT_TRUE(testing::wait_until(30s, [&] { return size_of(*lib, "unmeasured") == "30x20"; }))
      << library::share_link::name_of(library::share_link::is_online(*lib)) << "\n" << log.text();
  EXPECT_TRUE(testing::wait_until(30s, [&] { return lib->sync.open_passes_runs.load() == 1; }));
  EXPECT_EQ(library::share_link::is_online(*lib), library::share_link::Link::Online);
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));
  EXPECT_FALSE(lib->sync.open_passes_asked.load());
}

// Opened online, the open ran them itself: the loop never asks again.
TEST(SyncLoop, AnOnlineOpenDoesNotRunTheOpenPassesAgain) {
  World w;
  auto loop = sync_loop::start(w.library, testing_runner().after_open(), {.turn = 10ms});
  two_more_turns(*loop);
  {
    w.library->sync.link.lock()->link = library::share_link::Link::Unanswered;
  }
  two_more_turns(*loop);
  {
    w.library->sync.link.lock()->link = library::share_link::Link::Online;
  }
  two_more_turns(*loop);
  loop->notify_stop();
  ASSERT_TRUE(loop->wait_for(5s));
  EXPECT_EQ(w.library->sync.open_passes_runs.load(), 0u);
}

}  // namespace
}  // namespace vornelic::oplog
