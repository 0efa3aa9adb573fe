#include "core/oplog/appliers.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

const Uuid kDev = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000000");

int writes = 0;
int before_gates = 0;
bool write_result = true;

Result<bool, library::LibraryError> count_write(library::db::Connection&, const Op&) {
  ++writes;
  return write_result;
}
Result<void, library::LibraryError> count_before_gate(library::db::Connection&, const Op&) {
  ++before_gates;
  return {};
}

ApplyStats apply_ops(testing::TestCatalog& cat, const std::vector<Op>& ops) {
  ApplyStats stats;
  auto conn = *cat.pool->acquire();
  for (const auto& op : ops) {
    auto r = apply::apply_op(*conn, op, stats);
    EXPECT_TRUE(r) << r.error().display();
  }
  return stats;
}

// A registered applier replaces the kind's writer; its pre-gate step runs for
// stale ops too, its writer only for ops the gate lets through, and a writer that
// reports a missing row sends the op to sync_pending.
TEST(Appliers, RegisteredWriterAndPreGateStepRunForTheirKind) {
  testing::TestCatalog cat;
  const appliers::Applier saved = appliers::applier_for(EntityKind::derived);
  appliers::register_applier(EntityKind::derived, {count_write, count_before_gate});
  const auto key = EntityKey::derived(derived::DerivedKind::tags);
  struct Case {
    std::uint64_t wall;
    bool writer_finds_row;
    int writes, before_gates;
    std::uint64_t applied, stale, waiting;
  } cases[] = {
      {20, true, 1, 1, 1, 0, 0},   // newer: written
      {10, true, 0, 1, 0, 1, 0},   // older: refused by the gate, pre-gate step still ran
      {30, false, 1, 1, 0, 0, 1},  // newer, row missing: waits
  };
  for (const auto& c : cases) {
    writes = before_gates = 0;
    write_result = c.writer_finds_row;
    auto stats = apply_ops(cat, {Op{Hlc{c.wall, 0, kDev}, key, OpValue::artifacts_written(1)}});
    EXPECT_EQ(writes, c.writes) << c.wall;
    EXPECT_EQ(before_gates, c.before_gates) << c.wall;
    EXPECT_EQ(stats.applied, c.applied) << c.wall;
    EXPECT_EQ(stats.stale, c.stale) << c.wall;
    EXPECT_EQ(stats.waiting, c.waiting) << c.wall;
  }
  appliers::register_applier(EntityKind::derived, saved);
}

// Applying an op of a kind nobody registered is a start-up fault: it must not
// raise the field clock and silently drop the value.
TEST(AppliersDeathTest, AKindWithoutApplierPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing registered
  EXPECT_DEATH((void)appliers::applier_for(EntityKind::album), "no op applier registered");
}

}  // namespace
}  // namespace vornelic::oplog
