// Property: applying the same set of ops in any order, in any batching and any
// number of times gives every catalog the same replicated rows.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/convergence.h"
#include "tests/support/op_generator.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

using testing::apply_in_batches;
using testing::difference;
using testing::replicated;
using testing::rows;
using testing::TestCatalog;

using testing::OpGenerator;
using testing::Universe;

// Ops made up with few wall times and counters, so that ties on wall time and
// counter are common.
std::vector<Op> make_ops(std::uint64_t seed, const Universe& u, std::size_t n) {
  OpGenerator gen(seed, u);
  std::vector<Op> out;
  std::set<Hlc> used;
  while (out.size() < n) {
    Hlc hlc{1 + gen.pick(30), static_cast<std::uint32_t>(gen.pick(3)), u.devices[gen.pick(3)]};
    if (!used.insert(hlc).second) continue;  // a device never hands out one reading twice
    auto d = gen.any_decision();
    out.push_back(Op{hlc, std::move(d.entity), std::move(d.value)});
  }
  return out;
}

TEST(Convergence, AnyOrderAndBatchingGivesTheSameCatalog) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Universe u(seed);
    std::vector<Op> ops = make_ops(seed, u, 250);
    std::set<OpField> kinds;
    for (const auto& op : ops) kinds.insert(op.value.field());
    ASSERT_EQ(kinds.size(), kOpFieldCount);

    std::vector<std::unique_ptr<TestCatalog>> cats;
    for (int c = 0; c < 3; ++c) {
      auto cat = std::make_unique<TestCatalog>();
      Uuid a = testing::insert_asset(*cat->pool, u.assets[0]);
      Uuid b = testing::insert_asset(*cat->pool, u.assets[1]);
      testing::insert_face(*cat->pool, u.faces[0], a);
      testing::insert_face(*cat->pool, u.faces[1], b);
      std::mt19937_64 rng(seed * 100 + c);
      apply_in_batches(*cat->pool, ops, rng, c == 1);
      cats.push_back(std::move(cat));
    }
    auto first = replicated(*cats[0]->pool);
    for (int c = 1; c < 3; ++c) ASSERT_EQ(difference(first, replicated(*cats[c]->pool)), "") << "catalog " << c;

    // The asset and face that arrive last take their waiting ops, the same everywhere.
    for (auto& cat : cats) {
      Uuid late = testing::insert_asset(*cat->pool, u.assets[2]);
      testing::insert_face(*cat->pool, u.faces[2], late);
      auto conn = *cat->pool->acquire();
      auto tx = library::db::Transaction::immediate(*conn);
      ASSERT_TRUE(store::drain_pending(*conn));
      ASSERT_TRUE(tx->commit());
    }
    first = replicated(*cats[0]->pool);
    EXPECT_EQ(rows(*cats[0]->pool, "SELECT count(*) FROM sync_pending"), std::vector<std::string>{"0"});
    for (int c = 1; c < 3; ++c)
      ASSERT_EQ(difference(first, replicated(*cats[c]->pool)), "") << "catalog " << c << " after the late rows";
  }
}

}  // namespace
}  // namespace vornelic::oplog
