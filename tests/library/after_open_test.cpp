/*
 * Checks which snapshot and which limit pruning would use, as direct calls on hand-made values,
 * and then runs the passes that follow an open against a real library created in a temporary
 * folder. The pass tests first bring the library into a state that gives the passes work, then
 * call after_open_passes on the test's own thread and look at the log, the files, the counters or
 * the catalog rows. The library is reached by reference through the fake host, so the host and its
 * device must stay alive until the end of each test.
 */
#include "core/library/after_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/library/catalog_indexes.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::open {
namespace {

const Uuid kOwn = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kOther = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// Large enough that the subtractions below do not wrap below zero: thirty days are 2,592,000,000
// ms, and the oldest key lies twice that before now.
constexpr std::uint64_t kNow = 10'000'000'000;

oplog::Hlc at(std::uint64_t wall, const Uuid& device = kOther) { return oplog::Hlc{wall, 0, device}; }

TEST(AfterOpenPrune, TheNewestSnapshotPastThirtyDaysDecides) {
  struct Case {
    const char* what;
    std::vector<oplog::Hlc> keys;  // ascending
    std::optional<oplog::Hlc> chosen;
  } cases[] = {
      {"no snapshot", {}, std::nullopt},
      {"all younger", {at(kNow - 5), at(kNow - 1)}, std::nullopt},
      {"exactly thirty days", {at(kNow - kPruneSnapshotAgeMs)}, std::nullopt},
      {"a millisecond more", {at(kNow - kPruneSnapshotAgeMs - 1)}, at(kNow - kPruneSnapshotAgeMs - 1)},
      {"the newer of two old ones",
       {at(kNow - 2 * kPruneSnapshotAgeMs), at(kNow - kPruneSnapshotAgeMs - 7, kOwn), at(kNow - 1)},
       at(kNow - kPruneSnapshotAgeMs - 7, kOwn)},
      {"dated in the future", {at(kNow + kPruneSnapshotAgeMs + 1)}, std::nullopt},
  };
  // The age must exceed the limit, so exactly thirty days chooses nothing and one millisecond more
  // does. For the future key, an unsigned now minus wall would wrap to a huge age, yet it must not
  // count as old.
  for (const auto& c : cases) EXPECT_EQ(prune_snapshot(c.keys, kNow), c.chosen) << c.what;
}

TEST(AfterOpenPrune, TheLimitIsTheLowerOfTheVectorAndTheOwnCursor) {
  const oplog::SnapshotVector v{20, {{kOwn, 40}, {kOther, 9}}};
  const oplog::SnapshotVector without_own{20, {{kOther, 9}}};
  // The vector holds 40 for the own device, so a cursor of 35 gives 35 and a cursor of 50 gives
  // 40.
  EXPECT_EQ(prune_limit(v, 20, kOwn, 35), 35u);
  EXPECT_EQ(prune_limit(v, 20, kOwn, 50), 40u);
  // A missing cursor, or a vector without the own device, counts as 0; the other device's 9 is
  // never taken in its place.
  EXPECT_EQ(prune_limit(v, 20, kOwn, std::nullopt), 0u);
  EXPECT_EQ(prune_limit(without_own, 20, kOwn, 35), 0u);
  // Taken under another catalog version: nothing goes.
  EXPECT_EQ(prune_limit(v, 19, kOwn, 35), std::nullopt);
  // A difference in either direction gives no limit at all, which is distinct from the limit 0
  // above.
  EXPECT_EQ(prune_limit(v, 21, kOwn, 35), std::nullopt);
}

// A failing read of the share is one warning; the tidying of this device's
// folder still runs in the same run. The open's passes run only when asked for,
// and are counted.
TEST(AfterOpenPasses, AFailingPullLeavesTheLaterStepsToRun) {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host{&device.context};
  ASSERT_TRUE(library_boot::create_library(dir / "lib", host));
  Library& lib = *host.current;
  const auto own = lib.root / device_sync_relative(lib.op_device);
  std::filesystem::create_directories(own);
  const auto leftover = own / "0000000001.ops.ndjson.tmp-6f1c2a0e-3a56-4d5e-9b7a-1c2d3e4f5a6b";
  std::ofstream(leftover) << "half a segment";
  // Two days on: the leftover of an interrupted write is stale.
  device.clock->now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()) +
                      2 * 86'400'000ull;
  {
    // The scope hands the connection back before the passes need one. Without this table the read
    // of the share fails.
    auto conn = *lib.pool->acquire();
    ASSERT_TRUE((*conn->prepare("DROP TABLE sync_cursor")).run());
  }
  testing::LogCapture log;
  testing::QuietRunner runner;
  after_open_passes(lib, runner.runner);
  EXPECT_EQ(log.count("op log: reading the share failed"), 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // Nobody had asked for the open's passes yet, so the first call must leave their counter alone.
  EXPECT_EQ(lib.sync.open_passes_runs.load(), 0u);

  lib.sync.open_passes_asked.store(true);
  after_open_passes(lib, runner.runner);
  // The run uses up the request, so one request does not cause a second run later.
  EXPECT_FALSE(lib.sync.open_passes_asked.load());
  EXPECT_EQ(lib.sync.open_passes_runs.load(), 1u);
}

// The open leaves the day listing's stored hours to these passes: filling
// them for a large library takes seconds the open must not wait.
TEST(AfterOpenPasses, StoreTheHourSamplesOfHoursWithoutThem) {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host{&device.context};
  ASSERT_TRUE(library_boot::create_library(dir / "lib", host));
  Library& lib = *host.current;
  std::vector<testing::AssetRow> rows;
  for (int i = 0; i < 600; ++i) {
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.original_path = "a" + std::to_string(i) + ".jpg";
    // Two bytes keep the 600 hashes distinct: one byte would repeat after 256 rows, while i = 300
    // gives 44 and 1.
    row.hash.bytes[0] = static_cast<std::uint8_t>(i);
    row.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    row.filename = row.original_path;
    row.capture_time = std::int64_t{i} * 3'600'000;  // one hour each: more than one transaction's worth
    rows.push_back(row);
  }
  testing::insert_assets(*lib.pool, rows);
  const std::string stored = "SELECT COUNT(*) FROM " + std::string(catalog_indexes::kHourSamplesTable);
  // Inserting assets stores no hour samples by itself, so the 600 found at the end come from the
  // passes.
  ASSERT_EQ(testing::query_int(*lib.pool, stored), 0);
  testing::QuietRunner runner;
  after_open_passes(lib, runner.runner);
  EXPECT_EQ(testing::query_int(*lib.pool, stored), 600);
}

}  // namespace
}  // namespace vornelic::library::open
