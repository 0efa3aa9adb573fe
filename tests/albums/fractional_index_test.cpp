#include "core/albums/fractional_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/albums/manual.h"
#include "core/oplog/op.h"

namespace vornelic::albums {
namespace {

using std::nullopt;
using Key = std::optional<std::string>;

std::optional<std::string_view> view(const Key& k) {
  if (!k) return nullopt;
  return std::string_view(*k);
}

std::array<std::uint8_t, 16> seed_of(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  std::array<std::uint8_t, 16> seed{};
  seed[0] = b0;
  seed[1] = b1;
  seed[2] = b2;
  seed[3] = b3;
  seed[4] = 0xff;  // only the first four bytes count
  return seed;
}

const auto SEED_1234 = seed_of(0, 1, 2, 3);

TEST(FractionalIndex, KeyBetween) {
  struct Case {
    Key lhs, rhs;
    std::string want;
  };
  const Case cases[] = {
      {nullopt, nullopt, "a0"},
      {nullopt, "a0", "Zz"},
      {nullopt, "Zz", "Zy"},
      {"a0", nullopt, "a1"},
      {"a1", nullopt, "a2"},
      {"az", nullopt, "b00"},
      {"bzz", nullopt, "c000"},
      {"e00042", nullopt, "e00043"},
      {"a0", "a1", "a0V"},
      {"a1", "a2", "a1V"},
      {"a0V", "a1", "a0l"},
      {"Zz", "a0", "ZzV"},
      {"Zz", "a1", "a0"},
      {"Zz", "a01", "a0"},
      {nullopt, "Y00", "Xzzz"},
      {nullopt, "a0V", "a0"},
      {"a0", "a0V", "a0G"},
      {"a0", "a0G", "a08"},
      {"a0", "a1V", "a1"},
      {"b125", "b129", "b127"},
      {"e00000", "e00001", "e00000V"},
      {"a1", "a0", "a2"},         // rhs not above lhs: dropped
      {"a0", "a0", "a1"},         // equal: rhs dropped
      {"a0", "a", "a1"},          // too short: absent
      {"a10", nullopt, "a0"},     // fraction ending in '0': absent
      {"e-0001", nullopt, "a0"},  // not a digit: absent
      {"", "a0", "Zz"},           // empty: absent
      // Integer edges: the next head, and across zero.
      {"Yzz", nullopt, "Z0"},
      {"Zzz", nullopt, "a0"},  // integer "Zz", fraction "z"
      {"Zz", nullopt, "a0"},
      {nullopt, "b00", "az"},
      {nullopt, "Xzzz", "Xzzy"},
      {nullopt, "Z0", "Yzz"},
      {"y" + std::string(25, 'z'), nullopt, "z" + std::string(26, '0')},
      // The largest integer has no successor: a fraction is added.
      {"z" + std::string(26, 'z'), nullopt, "z" + std::string(26, 'z') + "V"},
      {"z" + std::string(26, 'z') + "z", nullopt, "z" + std::string(26, 'z') + "zV"},
      // Fractions that share a prefix.
      {"a0zz", "a1", "a0zzV"},
      {"a0V", "a0W", "a0VV"},
      {"a0Vz", "a0W", "a0VzV"},
  };
  for (const auto& c : cases) {
    const std::string got = fractional_index::key_between(view(c.lhs), view(c.rhs));
    EXPECT_EQ(got, c.want) << "lhs=" << c.lhs.value_or("-") << " rhs=" << c.rhs.value_or("-");
    EXPECT_TRUE(fractional_index::is_well_formed(got)) << got;
  }
}

TEST(FractionalIndex, WellFormed) {
  struct Case {
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {"a0", true},       {"Zz", true},       {"e00000", true},    {"e99999", true},
      {"e100001", true},  {"a0V", true},      {"A" + std::string(26, '0'), true},
      {"", false},        {"a", false},       {"xyz", false},      {"e100000", false},
      {"e-0001", false},  {"a10", false},     {"0a", false},       {"a0 ", false},
      {"a\xff", false},   {"Z", false},       {"b0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fractional_index::is_well_formed(c.key), c.want) << c.key;
}

TEST(FractionalIndex, BeforeTheSmallestIntegerStillSortsFirst) {
  const std::string smallest = "A" + std::string(26, '0');
  const std::string got = fractional_index::key_between(nullopt, smallest);
  EXPECT_LT(got, smallest);
  // No key ending in a suffix fits there: the member is placed, not lost in a loop.
  const std::string placed = manual::position_between(nullopt, smallest, SEED_1234);
  EXPECT_TRUE(fractional_index::is_well_formed(placed)) << placed;
}

TEST(PositionBetween, Table) {
  struct Case {
    Key lhs, rhs;
    std::array<std::uint8_t, 16> seed;
    std::string want;
  };
  const Case cases[] = {
      {nullopt, nullopt, SEED_1234, "a01234"},
      {"a01234", nullopt, SEED_1234, "a11234"},
      {nullopt, "a01234", SEED_1234, "a011234"},
      {"a01234", "a11234", SEED_1234, "a111234"},
      {"a11234", "a01234", SEED_1234, "a21234"},
      {"xyz", nullopt, SEED_1234, "a01234"},
      {nullopt, nullopt, seed_of(61, 255, 122, 60), "a01C1z"},
      {"a0", "xyz", SEED_1234, "a11234"},  // malformed rhs: absent
      // Two members tied on one key: the new key goes directly below the pair,
      // not after it (and after every later member).
      {"a01234", "a01234", SEED_1234, "a01233z1234"},
      {"a0V1C1z", "a0V1C1z", SEED_1234, "a0V1C1yz1234"},
      {"a0V1", "a0V1", SEED_1234, "a0V0z1234"},
      {"e00042", "e00042", SEED_1234, "e00041z1234"},  // integer keys of old catalogs
      {"a0", "a0", SEED_1234, "Zzz1234"},
  };
  for (const auto& c : cases) {
    const std::string got = manual::position_between(view(c.lhs), view(c.rhs), c.seed);
    EXPECT_EQ(got, c.want) << "lhs=" << c.lhs.value_or("-") << " rhs=" << c.rhs.value_or("-");
    EXPECT_TRUE(fractional_index::is_well_formed(got)) << got;
  }
}

TEST(PositionBetween, TiedPairGetsANeighbourBetweenItsNeighbours) {
  // Members below, tied, above: the tie came from two devices placing at once.
  const auto seed_a = seed_of(10, 20, 30, 40);
  const auto seed_b = seed_of(50, 60, 70, 80);
  const std::string below = manual::position_between(nullopt, nullopt, seed_a);
  const std::string tied = manual::position_between(below, nullopt, seed_a);
  const std::string above = manual::position_between(tied, nullopt, seed_a);
  for (const auto& seed : {seed_a, seed_b}) {
    const std::string got = manual::position_between(tied, tied, seed);
    EXPECT_GT(got, below);
    EXPECT_LT(got, tied);
    EXPECT_LT(got, above);
    // Every device computes the same bytes from the same neighbours and seed.
    EXPECT_EQ(got, manual::position_between(tied, tied, seed));
  }
  EXPECT_NE(manual::position_between(tied, tied, seed_a), manual::position_between(tied, tied, seed_b));
}

TEST(PositionBetween, SuffixNeverEndsInZero) {
  for (int b = 0; b < 256; ++b) {
    const auto s = manual::jitter_suffix(seed_of(static_cast<std::uint8_t>(b), 0, 0, static_cast<std::uint8_t>(b)));
    ASSERT_EQ(s.size(), 4U);
    for (char c : s) EXPECT_NE(c, '0');
  }
}

// Random inserts and moves on a few devices: the list stays in strict key order,
// every key is well formed, and keys grow slowly.
TEST(PositionBetween, RandomInsertsAndMovesKeepStrictOrder) {
  const std::array<std::array<std::uint8_t, 16>, 3> seeds = {seed_of(0, 1, 2, 3), seed_of(200, 100, 7, 9),
                                                             seed_of(61, 255, 122, 60)};
  for (std::uint32_t run = 0; run < 20; ++run) {
    std::mt19937 rng(run);
    std::vector<std::string> keys;  // in member order
    const int ops = 600;
    for (int op = 0; op < ops; ++op) {
      const auto& seed = seeds[rng() % seeds.size()];
      const bool move = !keys.empty() && rng() % 3 == 0;
      if (move) keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(rng() % keys.size()));
      // Favour the ends and one hot spot, where keys grow fastest.
      std::size_t at = 0;
      switch (rng() % 4) {
        case 0: at = 0; break;
        case 1: at = keys.size(); break;
        case 2: at = std::min(keys.size(), std::size_t{3}); break;
        default: at = keys.empty() ? 0 : rng() % (keys.size() + 1); break;
      }
      const std::optional<std::string_view> lhs =
          at == 0 ? std::nullopt : std::optional<std::string_view>(keys[at - 1]);
      const std::optional<std::string_view> rhs =
          at == keys.size() ? std::nullopt : std::optional<std::string_view>(keys[at]);
      std::string k = manual::position_between(lhs, rhs, seed);
      ASSERT_TRUE(fractional_index::is_well_formed(k)) << k;
      if (lhs) {
        ASSERT_LT(*lhs, k);
      }
      if (rhs) {
        ASSERT_LT(k, *rhs);
      }
      keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), std::move(k));
    }
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "two equal keys";
    std::size_t longest = 0;
    for (const auto& k : keys) longest = std::max(longest, k.size());
    // About 150 placements per run land in the hot spot; these sequences stay
    // below 100 characters, a character per placement there would pass 128.
    EXPECT_LE(longest, 128U) << "run " << run;
  }
}

// Moves into one place, each right after the first member and before the one
// moved there last, from two devices taking turns: the keys grow by about half
// a character per move, so the bound on a position that every device holds
// takes some 8,000 moves into one place, far more than a person sorting an
// album makes.
TEST(FractionalIndex, RepeatedMovesIntoOnePlaceStayFarBelowThePositionBound) {
  const auto seed_a = seed_of(1, 2, 3, 4), seed_b = seed_of(200, 100, 50, 25);
  const std::string first = manual::position_between(nullopt, nullopt, seed_a);
  std::string last = manual::position_between(first, nullopt, seed_a);
  constexpr int kMoves = 1'000;
  for (int i = 0; i < kMoves; ++i) {
    std::string k = manual::position_between(first, last, i % 2 ? seed_a : seed_b);
    ASSERT_LT(first, k);
    ASSERT_LT(k, last);
    last = std::move(k);
  }
  EXPECT_LT(last.size(), oplog::kMemberPositionMaxChars / 4) << "after " << kMoves << " moves into one place";
}

}  // namespace
}  // namespace vornelic::albums
