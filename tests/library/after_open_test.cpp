#include "core/library/after_open.h"

#include <gtest/gtest.h>

namespace vornelic::library::open {
namespace {

const Uuid kOwn = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kOther = *Uuid::parse("22222222-2222-4222-8222-222222222222");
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
  for (const auto& c : cases) EXPECT_EQ(prune_snapshot(c.keys, kNow), c.chosen) << c.what;
}

TEST(AfterOpenPrune, TheLimitIsTheLowerOfTheVectorAndTheOwnCursor) {
  const oplog::SnapshotVector v{20, {{kOwn, 40}, {kOther, 9}}};
  const oplog::SnapshotVector without_own{20, {{kOther, 9}}};
  EXPECT_EQ(prune_limit(v, 20, kOwn, 35), 35u);
  EXPECT_EQ(prune_limit(v, 20, kOwn, 50), 40u);
  EXPECT_EQ(prune_limit(v, 20, kOwn, std::nullopt), 0u);
  EXPECT_EQ(prune_limit(without_own, 20, kOwn, 35), 0u);
  // Taken under another catalog version: nothing goes.
  EXPECT_EQ(prune_limit(v, 19, kOwn, 35), std::nullopt);
  EXPECT_EQ(prune_limit(v, 21, kOwn, 35), std::nullopt);
}

}  // namespace
}  // namespace vornelic::library::open
