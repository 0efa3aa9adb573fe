/*
 * Pins the hybrid clock: how readings turn into text keys, how a local tick and a received reading
 * move the clock on, and how far ahead a reading may be. The expected values are written out, so
 * they document the rules for carrying, saturating and breaking ties. Other code sorts by the text
 * key, so its order has to match the order of the readings.
 */
#include "core/oplog/hlc.h"

#include <random>

#include <gtest/gtest.h>

namespace vornelic::oplog {
namespace {

const Uuid kA = *Uuid::parse("00000000-0000-0000-0000-000000000000");
const Uuid kB = *Uuid::parse("ffffffff-0000-4000-8000-000000000001");

TEST(Hlc, SortKeyHasFixedWidthsAndParsesBack) {
  Hlc h{1, 2, kA};
  EXPECT_EQ(h.sort_key(), "00000000000000000001-0000000002-00000000-0000-0000-0000-000000000000");
  // 20 digits, 10 digits and a 36-character id with two hyphens make 68.
  EXPECT_EQ(h.sort_key().size(), kSortKeyLength);
  EXPECT_EQ(Hlc::parse_sort_key(h.sort_key()), h);
  EXPECT_EQ(h.debug(), "Hlc { wall_ms: 1, counter: 2, device: 00000000-0000-0000-0000-000000000000 }");
  EXPECT_FALSE(Hlc::parse_sort_key("00000000000000000001-0000000002-00000000-0000-0000-0000-00000000000X"));
  // The total length is right, but the first hyphen sits one place early (19 and 11 digits), so
  // checking the length alone is not enough.
  EXPECT_FALSE(Hlc::parse_sort_key("0000000000000000001-00000000002-00000000-0000-0000-0000-000000000000"));
}

TEST(Hlc, SortKeysCompareAsTheReadingsCompare) {
  std::mt19937_64 rng(7);
  auto pick = [&] {
    // Values such as 9 and 10 catch missing padding, since as plain text "10" sorts before "9".
    std::uint64_t walls[] = {0, 9, 10, 99, 1000, UINT64_MAX, rng()};
    std::uint32_t counters[] = {0, 1, 9, 10, UINT32_MAX, static_cast<std::uint32_t>(rng())};
    return Hlc{walls[rng() % 7], counters[rng() % 6], rng() % 2 ? kA : kB};
  };
  for (int i = 0; i < 2000; ++i) {
    Hlc x = pick(), y = pick();
    EXPECT_EQ(x < y, x.sort_key() < y.sort_key()) << x.debug() << " " << y.debug();
    EXPECT_EQ(x == y, x.sort_key() == y.sort_key());
  }
}

TEST(Hlc, TickFollowsTheWallClockAndNeverGoesBack) {
  EXPECT_EQ(tick(0, 0, kA, 100), (Hlc{100, 0, kA}));
  EXPECT_EQ(tick(100, 0, kA, 100), (Hlc{100, 1, kA}));
  // The stored time is an hour ahead of the wall clock, so it stays and only the counter moves.
  EXPECT_EQ(tick(100 + 3600000, 4, kA, 100), (Hlc{100 + 3600000, 5, kA}));
  // A used-up counter moves the wall time on instead of repeating the reading.
  auto saturated = tick(100, UINT32_MAX, kA, 50);
  EXPECT_EQ(saturated, (Hlc{101, 0, kA}));
  EXPECT_GT(saturated, (Hlc{100, UINT32_MAX, kB}));
}

TEST(Hlc, TickAtTheTopOfTheRangeGivesNoReadingInsteadOfRepeatingOne) {
  EXPECT_EQ(tick(kStoredWallMax, UINT32_MAX - 1, kA, 100), (Hlc{kStoredWallMax, UINT32_MAX, kA}));
  // The counter is used up and there is no later wall time to carry into, so the caller gets
  // nothing.
  EXPECT_EQ(tick(kStoredWallMax, UINT32_MAX, kA, 100), std::nullopt);
}

TEST(Hlc, OnlyReadingsWithinADayAheadAreWithinTheLead) {
  const std::uint64_t now = 1'800'000'000'000;
  struct Case {
    std::uint64_t wall;
    bool within;
  };
  // The limit itself is still within the lead and one millisecond more is not. The counter is at
  // its maximum throughout because only the wall time decides.
  for (const auto& c : {Case{0, true}, Case{now - 3 * 3600 * 1000, true}, Case{now + 90'000, true},
                        Case{now + kMaxClockLeadMs, true}, Case{now + kMaxClockLeadMs + 1, false},
                        Case{kStoredWallMax, false}, Case{UINT64_MAX, false}})
    EXPECT_EQ(within_lead(Hlc{c.wall, UINT32_MAX, kB}, now), c.within) << c.wall;
}

TEST(Hlc, ReceiveMovesPastTheReceivedReading) {
  const std::uint64_t t = 1000;
  // The latest of the three wall times wins, and the counter follows from whoever holds it: here
  // the received reading, so 7 + 1.
  EXPECT_EQ(Hlc::receive({t, 3, kA}, {t + 5, 7, kB}, t), (Hlc{t + 5, 8, kA}));
  // On equal wall times the larger counter is used: max(3, 9) + 1 = 10.
  EXPECT_EQ(Hlc::receive({t, 3, kA}, {t, 9, kB}, t), (Hlc{t, 10, kA}));
  // The wall clock is ahead of both readings, so the counter starts again at 0.
  EXPECT_EQ(Hlc::receive({t, 3, kA}, {t - 1, 9, kB}, t + 50), (Hlc{t + 50, 0, kA}));
  EXPECT_EQ(Hlc::receive({t, 3, kA}, {t - 1, 9, kB}, t), (Hlc{t, 4, kA}));
  // Receiving stops at the counter's top and does not carry; the next tick does that.
  EXPECT_EQ(Hlc::receive({t, UINT32_MAX, kA}, {t, UINT32_MAX, kB}, t), (Hlc{t, UINT32_MAX, kA}));
  // The next local tick after a saturated receive still sorts after the received reading.
  EXPECT_GT(tick(t, UINT32_MAX, kA, t), (Hlc{t, UINT32_MAX, kB}));
}

}  // namespace
}  // namespace vornelic::oplog
