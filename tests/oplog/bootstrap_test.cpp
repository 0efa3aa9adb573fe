/*
 * Checks when a device has to start from a snapshot and which listed snapshot it may take. Both
 * questions compare, per device, the last file already covered with the first file still there.
 */
#include "core/oplog/bootstrap.h"

#include <gtest/gtest.h>

namespace vornelic::oplog {
namespace {

const Uuid kD = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kE = *Uuid::parse("21111111-2222-4333-8444-555555555555");

TEST(Bootstrap, SnapshotNeededWhenTheNextFileIsGone) {
  EXPECT_FALSE(bootstrap::snapshot_needed({{kD, 4}}, {{kD, 5}}));
  EXPECT_TRUE(bootstrap::snapshot_needed({{kD, 4}}, {{kD, 6}}));
  EXPECT_FALSE(bootstrap::snapshot_needed({}, {{kD, 1}}));
  EXPECT_TRUE(bootstrap::snapshot_needed({}, {{kD, 2}}));
  EXPECT_FALSE(bootstrap::snapshot_needed({{kD, 100}}, {}));
  // Adding one to UINT64_MAX would wrap to 0 and make file 3 look like a gap, so the top value
  // must still count as covered.
  EXPECT_FALSE(bootstrap::snapshot_needed({{kD, UINT64_MAX}}, {{kD, 3}}));
}

TEST(Bootstrap, SnapshotUsableAndNewest) {
  ListedSnapshot s{Hlc{5, 0, kD}, {20, {{kD, 9}}}};
  EXPECT_TRUE(bootstrap::snapshot_usable(s, 20, {{kD, 10}}));
  // With 9 covered, file 10 follows on; with 8, file 9 would be missing.
  s.vector.devices[kD] = 8;
  EXPECT_FALSE(bootstrap::snapshot_usable(s, 20, {{kD, 10}}));
  EXPECT_TRUE(bootstrap::snapshot_usable(s, 20, {{kE, 1}}));
  EXPECT_FALSE(bootstrap::snapshot_usable(s, 20, {{kE, 2}}));
  EXPECT_FALSE(bootstrap::snapshot_usable(s, 19, {}));

  ListedSnapshot older{Hlc{4, 0, kD}, {20, {}}};
  ListedSnapshot newer{Hlc{6, 0, kD}, {20, {}}};
  ListedSnapshot other_version{Hlc{9, 0, kD}, {19, {}}};
  auto best = bootstrap::newest_snapshot({older, newer, other_version}, 20, {{kD, 1}});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->key, newer.key);
  EXPECT_FALSE(bootstrap::newest_snapshot({older}, 20, {{kD, 3}}));
}

}  // namespace
}  // namespace vornelic::oplog
