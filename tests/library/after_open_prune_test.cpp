/*
 * Runs prune_own_segments over a table of cases, each in a fresh temporary library with fifty
 * segments of one device. A segment goes only when both the newest snapshot past the age limit and
 * the device's own cursor cover it, and the highest segment stays. Cursor and snapshots are set up
 * before the prune; the lowest and highest segments left are compared after it.
 */
#include "core/library/after_open.h"

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_file.h"
#include "core/oplog/snapshot_share.h"
#include "core/oplog/store.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::open {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMonth = kPruneSnapshotAgeMs;
using namespace oplog;

// Which of this device's segments 1..50 the prune leaves, for snapshots of
// given ages, versions and held numbers, and the device's own cursor.
TEST(AfterOpenPrune, RemovesOnlyWhatTheNewestMonthOldSnapshotAndTheOwnCursorHold) {
  struct Snap {
    std::uint64_t age_ms;
    int version_offset;                 // from this catalog's version
    std::optional<std::uint64_t> held;  // this device's entry; none: not listed
    bool decodable = true;
  };
  struct Case {
    const char* what;
    std::vector<Snap> snaps;
    std::uint64_t own_cursor;
    // One more than the smaller of held and own_cursor: 40 and 45 give 41, 40 and 35 give 36. With
    // both at 90 the newest segment, 50, still stays.
    std::uint64_t lowest_left;  // 1: nothing removed
  } cases[] = {
      {"nothing older than a month", {{kMonth, 0, 40}}, 45, 1},
      {"a month and a millisecond", {{kMonth + 1, 0, 40}}, 45, 41},
      {"the own cursor is lower", {{kMonth + 1, 0, 40}}, 35, 36},
      {"no own cursor", {{kMonth + 1, 0, 40}}, 0, 1},
      {"not listed in the vector", {{kMonth + 1, 0, std::nullopt}}, 45, 1},
      {"the newest old one has another version", {{kMonth + 5, 0, 40}, {kMonth + 1, 1, 40}}, 45, 1},
      {"the newest old one does not decode", {{kMonth + 5, 0, 40}, {kMonth + 1, 0, 40, false}}, 45, 1},
      {"newer snapshots do not count", {{kMonth + 1, 0, 20}, {5, 0, 45}}, 45, 21},
      {"never the newest segment", {{kMonth + 1, 0, 90}}, 90, 50},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", (dir / "home").c_str());
    const fs::path root = dir / "lib";
    testing::SyncDevice d(dir / "d", root, "d");
    library::Library& lib = *d.library;
    const std::string own = library::device_sync_relative(lib.op_device);
    for (std::uint64_t s = 1; s <= 50; ++s) ASSERT_TRUE(share_file::write_new(root, own, writer::segment_name(s), "x\n"));
    auto conn = *lib.pool->acquire();
    // Zero means no cursor is stored, and then all fifty segments must stay.
    if (c.own_cursor) {
      ASSERT_TRUE(store::advance_cursor(*conn, lib.op_device, c.own_cursor));
    }
    const std::int64_t version = *store::catalog_version(*conn);
    // Ages count back from the device's clock, so kMonth and kMonth + 1 land exactly on either
    // side of the limit.
    const std::uint64_t now = d.device.clock->now;
    for (const auto& s : c.snaps) {
      const Hlc key{now - s.age_ms, 0, Uuid::new_v4()};
      SnapshotVector v{version + s.version_offset, {}};
      if (s.held) v.devices[lib.op_device] = *s.held;
      ASSERT_TRUE(snapshot_share::publish_snapshot(root, key, "db", v));
      // Only the vector is spoiled, after a normal publish: the snapshot remains the newest old
      // one, and the prune must not fall back to the older, readable one.
      if (!s.decodable) {
        fs::remove(library::snapshots_dir(root) / snapshot_share::vector_name(key));
        testing::write_text(library::snapshots_dir(root) / snapshot_share::vector_name(key), "{}");
      }
    }
    auto r = prune_own_segments(lib);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    auto left = writer::list_segment_seqs(root, own);
    ASSERT_TRUE(left && !left->empty()) << c.what;
    EXPECT_EQ(left->front(), c.lowest_left) << c.what;
    EXPECT_EQ(left->back(), 50u) << c.what;
  }
}

}  // namespace
}  // namespace vornelic::library::open
