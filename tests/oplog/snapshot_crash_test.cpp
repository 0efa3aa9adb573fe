// A device killed (SIGKILL) while it writes or publishes a snapshot, or while
// it starts its catalog from one: the test runs its own binary as the child,
// which stops itself at a named point (and says it got there) or is killed at
// a random moment. After
// reopening, the catalog passes integrity_check and is either untouched or
// wholly started, the share lists only complete snapshots, the next run
// succeeds, and a late joiner can start from what the share holds.
#include <algorithm>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/oplog/bootstrap.h"
#include "core/oplog/reader.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/snapshot_writer.h"
#include "core/oplog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/convergence.h"
#include "tests/support/crash_child.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;

constexpr const char* kRootVar = "VORNELIC_SNAPSHOT_CRASH_ROOT";
constexpr const char* kLocalVar = "VORNELIC_SNAPSHOT_CRASH_LOCAL";
constexpr const char* kModeVar = "VORNELIC_SNAPSHOT_CRASH_MODE";

// The child's part: only when the parent names the library.
TEST(SnapshotCrashChild, RunsUntilKilled) {
  const char* root = std::getenv(kRootVar);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  const fs::path local = std::getenv(kLocalVar);
  testing::ScopedEnv home("HOME", (local / "home").c_str());
  SyncDevice d(local, root, "child");
  auto kill_at = testing::stop_at_named_stage();
  if (std::string_view(std::getenv(kModeVar)) == "write") {
    auto r = snapshot_writer::write_snapshot(*d.library, {kill_at});
    ASSERT_TRUE(r) << r.error().display();
  } else {
    auto r = bootstrap::start_from_snapshot(*d.library, {}, {kill_at});
    ASSERT_TRUE(r) << r.error().display();
  }
}

// Runs the child to its end or its death; true when it was killed.
bool run_child(const fs::path& root, const fs::path& local, const char* mode, const std::string& stage,
               std::optional<std::chrono::milliseconds> kill_after) {
  const auto end = testing::run_crash_child(
      {.test = "SnapshotCrashChild.RunsUntilKilled",
       .env = {{kRootVar, root.string()}, {kLocalVar, local.string()}, {kModeVar, mode}},
       .stage = stage,
       .kill_after = kill_after});
  if (!end.killed) {
    EXPECT_EQ(end.exit_code, 0) << "the child failed before " << stage;
  }
  // Stopped by itself: where it was told to.
  EXPECT_EQ(end.reached, stage);
  return end.killed;
}

std::string integrity(SyncDevice& d) { return testing::rows(*d.library->pool, "PRAGMA integrity_check").at(0); }

struct Kill {
  std::string stage;  // empty: at a random moment of a whole run
  double at = 0;      // that moment, as a fraction of the time a whole run took
};

// The named points, one whole run (at 1: not killed, and timed), then random moments.
std::vector<Kill> kills(std::initializer_list<const char*> stages) {
  std::vector<Kill> out;
  for (const char* s : stages) out.push_back({s, 0});
  out.push_back({"", 1});
  std::mt19937 rng(24);
  for (int i = 0; i < 4; ++i) out.push_back({"", std::uniform_real_distribution<double>(0.3, 0.98)(rng)});
  return out;
}

// Runs the child once per kill; `whole` is the time of the whole run.
bool run_kill(const Kill& kill, std::chrono::milliseconds& whole, const fs::path& root, const fs::path& local,
              const char* mode) {
  if (!kill.stage.empty()) return run_child(root, local, mode, kill.stage, std::nullopt);
  if (kill.at >= 1) {
    const auto start = std::chrono::steady_clock::now();
    const bool killed = run_child(root, local, mode, "", std::nullopt);
    whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return killed;
  }
  return run_child(root, local, mode, "", std::chrono::milliseconds(static_cast<long>(kill.at * whole.count())));
}

std::string described(const Kill& kill) {
  if (!kill.stage.empty()) return "at " + kill.stage;
  return kill.at >= 1 ? "a whole run" : "at " + std::to_string(kill.at) + " of a run";
}

TEST(SnapshotCrash, AKilledWriteOrPublicationLeavesTheCatalogAndTheShareUsable) {
  std::chrono::milliseconds whole{0};
  for (const Kill& kill : kills({"copied", "built", "published_database"})) {
    SCOPED_TRACE(described(kill));
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", (dir / "home").c_str());
    const fs::path root = dir / "lib", local = dir / "w";
    SyncDevice peer(dir / "peer", root, "peer");
    std::optional<SyncDevice> writer;
    writer.emplace(local, root, "w");
    std::vector<testing::AssetRow> assets;
    for (int i = 0; i < 2000; ++i)
      assets.push_back({.id = Uuid::new_v4().to_string(),
                        .original_path = std::to_string(i) + ".jpg",
                        .hash = hash::ContentHash::of_bytes(std::to_string(i)),
                        .filename = std::to_string(i) + ".jpg",
                        .favorite = i % 2});
    testing::insert_assets(*writer->library->pool, assets);
    testing::exec_sql(*writer->library->pool,
                      "INSERT INTO sync_field_clock (entity, field, hlc) SELECT 'asset:' || lower(hex(original_hash)), "
                      "'favorite', '00000000000000000001-0000000000-11111111-2222-4333-8444-555555555555' FROM assets");
    peer.set_setting("peer", 1);
    peer.flush();
    ASSERT_TRUE(reader::pull(*writer->library));
    writer.reset();

    const bool killed = run_kill(kill, whole, root, local, "write");
    // A random moment may come after the child's end on a loaded machine; that run then counts as whole.
    if (!kill.stage.empty() || kill.at >= 1) {
      EXPECT_EQ(killed, !kill.stage.empty());
    }

    writer.emplace(local, root, "w");
    EXPECT_EQ(integrity(*writer), "ok");
    auto listed = snapshot_share::list_snapshots(root);
    ASSERT_TRUE(listed) << listed.error().display();
    // The next run tidies what the killed one left, then publishes (unless the
    // killed one got as far as its vector).
    auto again = snapshot_writer::write_snapshot(*writer->library);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->kind, listed->empty() ? snapshot_writer::SnapshotOutcome::Kind::Written
                                           : snapshot_writer::SnapshotOutcome::Kind::Recent);
    // Temporaries are aged by their files' times, which the device's test clock
    // does not set: "later" is two days past both.
    const auto wall_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
    const std::uint64_t later = std::max<std::uint64_t>(writer->device.clock->now, wall_ms) + 2 * 86'400'000ull;
    auto conn = *writer->library->pool->acquire();
    auto tidied = snapshot_share::remove_old_snapshots(root, writer->library->op_device,
                                                       *store::catalog_version(*conn), later);
    ASSERT_TRUE(tidied) << tidied.error().display();
    for (const auto& e : fs::directory_iterator(library::snapshots_dir(root))) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      if (name.ends_with(".sqlite")) {
        EXPECT_TRUE(fs::exists(e.path().parent_path() / (name.substr(0, name.size() - 7) + ".vector.json"))) << name;
      }
    }
    const fs::path build = writer->library->pool->options().connection.path.parent_path() / "snapshot-building.sqlite";
    EXPECT_FALSE(fs::exists(build));

    SyncDevice joiner(dir / "j", root, "j");
    auto pulled = reader::pull(*joiner.library);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_TRUE(pulled->started_from_snapshot);
    EXPECT_EQ(joiner.library->settings.get("peer"), json::Value(1));
    EXPECT_EQ(testing::query_int(*joiner.library->pool, "SELECT COUNT(*) FROM sync_pending WHERE field = 'favorite'"),
              2000);
  }
}

TEST(SnapshotCrash, AKilledStartLeavesTheCatalogUntouchedOrWhollyStarted) {
  std::chrono::milliseconds whole{0};
  for (const Kill& kill : kills({"copied", "replaced", "committed"})) {
    SCOPED_TRACE(described(kill));
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", (dir / "home").c_str());
    const fs::path root = dir / "lib", local = dir / "c";
    SyncDevice peer(dir / "peer", root, "peer");
    SyncDevice publisher(dir / "pub", root, "pub");
    for (int i = 0; i < 300; ++i) peer.set_setting("s" + std::to_string(i), i);
    peer.flush();
    ASSERT_TRUE(reader::pull(*publisher.library));
    ASSERT_EQ(snapshot_writer::write_snapshot(*publisher.library)->kind, snapshot_writer::SnapshotOutcome::Kind::Written);
    std::optional<SyncDevice> joiner;
    joiner.emplace(local, root, "c");
    joiner->set_setting("mine", 7);
    const fs::path loading = joiner->library->pool->options().connection.path.parent_path() / "snapshot-loading.sqlite";
    joiner.reset();

    const bool killed = run_kill(kill, whole, root, local, "start");
    // A random moment may come after the child's end on a loaded machine; that run then counts as whole.
    if (!kill.stage.empty() || kill.at >= 1) {
      EXPECT_EQ(killed, !kill.stage.empty());
    }

    joiner.emplace(local, root, "c");
    EXPECT_EQ(integrity(*joiner), "ok");
    const auto cursors = testing::query_int(*joiner->library->pool, "SELECT COUNT(*) FROM sync_cursor");
    const auto settings = testing::query_int(*joiner->library->pool, "SELECT COUNT(*) FROM library_settings");
    if (cursors == 0) {
      EXPECT_EQ(settings, 1);  // untouched: its own setting only
    } else {
      EXPECT_EQ(settings, 301);  // started: the snapshot's and its own, replayed
    }
    EXPECT_EQ(testing::query_int(*joiner->library->pool, "SELECT COUNT(*) FROM sync_outbox"), 1);
    auto pulled = reader::pull(*joiner->library);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_FALSE(fs::exists(loading));
    EXPECT_EQ(joiner->library->settings.get("s299"), json::Value(299));
    EXPECT_EQ(joiner->library->settings.get("mine"), json::Value(7));
  }
}

}  // namespace
}  // namespace vornelic::oplog
