// The clusterer's decisions on embeddings whose similarities are exact: a face
// along axis 0 meets s e0 + sqrt(1 - s^2) e_k with dot product s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "core/faces/cluster.h"
#include "core/faces/embedding.h"

namespace vornelic::faces::cluster {
namespace {

std::vector<float> axis(std::size_t k) {
  std::vector<float> v(512, 0.0f);
  v[k] = 1.0f;
  return v;
}
// Similarity s to axis(0), leaning towards axis k.
std::vector<float> toward(float s, std::size_t k) {
  std::vector<float> v(512, 0.0f);
  v[0] = s;
  v[k] = std::sqrt(1 - s * s);
  return v;
}
Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  return u;
}

TEST(MatchAnchor, MarginBetweenPersons) {
  const Uuid A = id(1), B = id(2);
  struct Case {
    const char* name;
    std::vector<std::pair<float, Uuid>> anchors;
    std::optional<Uuid> expected;
  } cases[] = {
      {"lone anchor: second counts as 0", {{0.62f, A}}, A},
      {"too close to call", {{0.70f, A}, {0.65f, B}}, std::nullopt},
      {"second person below the floor", {{0.70f, A}, {0.68f, A}, {0.45f, B}}, A},
      {"nothing above the floor", {{0.49f, A}}, std::nullopt},
      {"sixth anchor outranks five", {{0.9f, A}, {0.9f, A}, {0.9f, A}, {0.9f, A}, {0.9f, A}, {0.95f, B}},
       std::nullopt},
      {"margin reached", {{0.75f, A}, {0.625f, B}}, A},
      {"second just inside the margin", {{0.75f, A}, {0.652f, B}}, std::nullopt},
  };
  for (const auto& c : cases) {
    FaceClusterer cl;
    std::size_t k = 1;
    for (const auto& [s, p] : c.anchors) cl.seed(toward(s, k++), p);
    EXPECT_EQ(cl.match_anchor(axis(0)), c.expected) << c.name;
  }
  FaceClusterer empty;
  EXPECT_FALSE(empty.match_anchor(axis(0)));
}

TEST(MatchAnchor, EqualSimilarityEarlierAnchorWins) {
  FaceClusterer cl;
  cl.seed(toward(0.8f, 1), id(1));
  cl.seed(toward(0.8f, 2), id(2));
  // Best and second are equal: no margin, no match; the ranking itself is
  // seen through a third person far below.
  EXPECT_FALSE(cl.match_anchor(axis(0)));
  FaceClusterer one;
  one.seed(toward(0.8f, 1), id(1));
  one.seed(toward(0.8f, 2), id(1));
  EXPECT_EQ(one.match_anchor(axis(0)), id(1));
}

TEST(Add, MatchJoinsAtOnceOthersWait) {
  FaceClusterer cl;
  cl.seed(toward(0.9f, 1), id(1));
  ASSERT_TRUE(cl.add(id(10), axis(0)));
  ASSERT_TRUE(cl.add(id(11), axis(7)));
  EXPECT_EQ(cl.take_assignments(), (std::vector<ClusterAssignment>{{false, id(10), id(1)}}));
  EXPECT_EQ(cl.anchor_count(), 2u);
  EXPECT_EQ(cl.pending_count(), 1u);
  EXPECT_TRUE(cl.take_assignments().empty());
  const auto bad = cl.add(id(12), std::vector<float>(256, 0.0f));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "embedding dimension mismatch: expected 512, got 256");
  EXPECT_EQ(cl.pending_count(), 1u);
}

TEST(Flush, GroupsBySmallestMemberAndFoundsPeople) {
  FaceClusterer cl;
  ASSERT_TRUE(cl.add(id(10), axis(0)));
  ASSERT_TRUE(cl.add(id(11), axis(5)));
  ASSERT_TRUE(cl.add(id(12), toward(0.6f, 1)));
  EXPECT_EQ(cl.flush(), 3u);
  const auto q = cl.take_assignments();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].face_id, id(10));
  EXPECT_TRUE(q[0].new_person);
  EXPECT_EQ(q[1].face_id, id(12));
  EXPECT_FALSE(q[1].new_person);
  EXPECT_EQ(q[1].person_id, q[0].person_id);
  EXPECT_EQ(q[2].face_id, id(11));
  EXPECT_TRUE(q[2].new_person);
  EXPECT_NE(q[2].person_id, q[0].person_id);
  EXPECT_EQ(q[0].person_id.version(), 4u);
  EXPECT_EQ(cl.pending_count(), 0u);
  EXPECT_EQ(cl.flush(), 0u);
  EXPECT_TRUE(cl.take_assignments().empty());
  // The people founded are anchors now: a later face joins at once.
  ASSERT_TRUE(cl.add(id(13), toward(0.99f, 9)));
  EXPECT_EQ(cl.take_assignments(), (std::vector<ClusterAssignment>{{false, id(13), q[0].person_id}}));
}

TEST(Flush, LinkThresholdIsInclusive) {
  // Face 2 is like anchor B (0.56) and, by s, like face 1 (unlike B). Linked,
  // the pair joins B; apart, face 1 founds a person that face 2 finds too
  // close to B to call, so face 2 founds its own.
  const Uuid B = id(9);
  for (auto [s, linked] : {std::pair{0.55f, true}, {0.5499f, false}}) {
    FaceClusterer cl;
    std::vector<float> f2(512, 0.0f);
    f2[0] = s, f2[1] = 0.56f, f2[2] = std::sqrt(1 - s * s - 0.56f * 0.56f);
    ASSERT_TRUE(cl.add(id(1), axis(0)));
    ASSERT_TRUE(cl.add(id(2), f2));
    cl.seed(axis(1), B);  // after the adds: both wait for the flush
    cl.flush();
    const auto q = cl.take_assignments();
    ASSERT_EQ(q.size(), 2u);
    if (linked) {
      EXPECT_EQ(q, (std::vector<ClusterAssignment>{{false, id(1), B}, {false, id(2), B}}));
    } else {
      EXPECT_TRUE(q[0].new_person && q[1].new_person) << s;
      EXPECT_NE(q[0].person_id, q[1].person_id);
    }
  }
}

TEST(Flush, GroupJoinsThePersonAnyMemberMatches) {
  FaceClusterer cl;
  const Uuid P = id(1);
  // Face 20 is unlike P; face 21 is like face 20 and like P's anchor.
  std::vector<float> f20 = axis(0);
  std::vector<float> f21 = toward(0.7f, 1);
  std::vector<float> anchor(512, 0.0f);
  anchor[1] = 1.0f;  // dot with f20 = 0, with f21 = sqrt(1 - 0.49)
  ASSERT_TRUE(cl.add(id(20), f20));
  ASSERT_TRUE(cl.add(id(21), f21));
  cl.seed(anchor, P);  // after the adds: both wait for the flush
  EXPECT_EQ(cl.pending_count(), 2u);
  cl.flush();
  EXPECT_EQ(cl.take_assignments(),
            (std::vector<ClusterAssignment>{{false, id(20), P}, {false, id(21), P}}));
}

}  // namespace
}  // namespace vornelic::faces::cluster

namespace vornelic::faces::cluster {
namespace {

TEST(MatchAnchor, ManyAnchorsAcrossBlocksKeepTheirOrder) {
  // 21 anchors (three blocks of eight, the last partly filled), each its own person.
  FaceClusterer cl;
  for (int k = 0; k < 21; ++k) cl.seed(axis(static_cast<std::size_t>(k) + 1), id(k + 1));
  // Mostly along anchor k's axis: 0.99 with it, 0 with every other anchor.
  const auto near = [](std::size_t axis_index) {
    std::vector<float> v(512, 0.0f);
    v[axis_index] = 0.99f;
    v[0] = std::sqrt(1 - 0.99f * 0.99f);
    return v;
  };
  for (int k : {0, 7, 8, 15, 16, 20}) EXPECT_EQ(cl.match_anchor(near(static_cast<std::size_t>(k) + 1)), id(k + 1)) << k;
  // Two anchors of equal similarity in different blocks: no margin, no match.
  cl.seed(axis(3), id(99));
  EXPECT_FALSE(cl.match_anchor(near(3)));
}

}  // namespace
}  // namespace vornelic::faces::cluster

namespace vornelic::faces::cluster {
namespace {

// The ids id() makes: the stored people's.
bool stored(const Uuid& u) { return std::all_of(u.bytes.begin(), u.bytes.begin() + 6, [](auto b) { return b == 0; }); }

// The person ids of a queue, numbered in order of first appearance (a flush
// draws new ids at random), the seeded ones kept.
std::vector<std::tuple<bool, Uuid, std::string>> normalised(const std::vector<ClusterAssignment>& queue) {
  std::map<Uuid, std::size_t> drawn;
  std::vector<std::tuple<bool, Uuid, std::string>> out;
  for (const auto& a : queue) {
    std::string person = a.person_id.to_string();
    if (!stored(a.person_id)) person = "new " + std::to_string(drawn.try_emplace(a.person_id, drawn.size()).first->second);
    out.emplace_back(a.new_person, a.face_id, person);
  }
  return out;
}

std::vector<float> vec(std::initializer_list<float> head) {
  std::vector<float> v(512, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

// A cell's bound counts its farthest member: an anchor that joined off the
// centre is found by a face that resembles only it.
TEST(FaceClustererIndex, AMemberFarFromTheCentreStillMatches) {
  const Uuid P = id(1);
  for (bool index : {true, false}) {
    FaceClusterer cl(ClusterParams{.index = index});
    cl.seed(vec({1, 0, 0}), P);
    cl.seed(vec({0.8f, 0.6f, 0}), P);     // the centre moves to their mean
    cl.seed(vec({0.85f, 0.3f, 0.43f}), P);  // 0.43 from it, further than the first two
    EXPECT_EQ(cl.match_anchor(vec({0.111f, 0, 0.994f})), P) << index;  // 0.52 with the third, 0.1 with the centre
  }
}

// Below a floor under 0, a second person whose similarity is negative leaves
// a larger difference than having none (which counts as 0): the index must not
// skip it as settled by the best.
TEST(FaceClustererIndex, NegativeFloorCountsASecondBelowZero) {
  const Uuid A = id(1), B = id(2);
  struct Case {
    const char* name;
    std::vector<std::pair<float, Uuid>> anchors;
    std::optional<Uuid> expected;
  } cases[] = {
      {"second below 0 widens the difference", {{0.05f, A}, {-0.3f, B}}, A},
      {"no second: the difference is the best", {{0.05f, A}}, std::nullopt},
  };
  for (const auto& c : cases)
    for (bool index : {true, false}) {
      FaceClusterer cl(ClusterParams{.anchor_similarity = -0.5f, .index = index});
      std::size_t k = 1;
      for (const auto& [s, p] : c.anchors) cl.seed(toward(s, k++), p);
      EXPECT_EQ(cl.match_anchor(axis(0)), c.expected) << c.name << " index " << index;
    }
}

// The index of anchors gives the decisions of comparing every anchor, on
// faces of people whose similarities straddle the floor, the margin and the
// link threshold, with exact duplicates (ties), stored anchors, and anchors no
// cell can hold (a NaN, a huge value). Faces are matched in batches: rare
// flushes let several batches gather (matched together on the pool, each face
// then meeting the anchors its batch added before it), and the looks at the
// clusterer in between cut batches short.
TEST(FaceClustererIndex, DecidesAsComparingEveryAnchor) {
  struct Round {
    unsigned seed;
    float spread;  // per value, before normalising
    int people, faces, flush_every;
  } rounds[] = {{1, 0.02f, 40, 900, 16},
                {2, 0.03f, 25, 700, 7},
                {3, 0.035f, 60, 900, 64},
                {4, 0.025f, 150, 1800, 700},
                {5, 0.03f, 90, 1200, 1000}};
  for (const auto& r : rounds) {
    SCOPED_TRACE("seed " + std::to_string(r.seed));
    std::mt19937 rng(r.seed);
    std::normal_distribution<float> n(0, 1);
    std::vector<std::vector<float>> centres;
    for (int p = 0; p < r.people; ++p) {
      std::vector<float> c(512);
      for (auto& x : c) x = n(rng);
      // Some people lean on another, so that they are hard to tell apart.
      if (p % 4 == 3) {
        const float lean = 0.6f + 0.3f * static_cast<float>(p % 3);
        for (std::size_t i = 0; i < 512; ++i) c[i] = lean * centres[p - 1][i] * 22.6f + c[i];
      }
      l2_normalize(c);
      centres.push_back(std::move(c));
    }
    const auto face = [&](int person, float spread) {
      std::vector<float> v = centres[static_cast<std::size_t>(person)];
      for (auto& x : v) x += spread * n(rng);
      l2_normalize(v);
      return v;
    };
    FaceClusterer indexed, scanned(ClusterParams{.index = false});
    const auto both = [&](auto&& step) {
      step(indexed);
      step(scanned);
    };
    // Stored faces of the first people, one of them twice; and two anchors no
    // cell can bound.
    for (int p = 0; p < r.people / 4; ++p) {
      const auto v = face(p, r.spread);
      both([&](FaceClusterer& c) { c.seed(v, id(200 + p)); });
      if (p == 0) both([&](FaceClusterer& c) { c.seed(v, id(200 + p)); });
    }
    std::vector<float> odd = face(1, r.spread);
    odd[3] = std::numeric_limits<float>::quiet_NaN();
    both([&](FaceClusterer& c) { c.seed(odd, id(201)); });
    odd = face(2, r.spread);
    odd[0] = 3e7f;
    both([&](FaceClusterer& c) { c.seed(odd, id(202)); });

    std::vector<float> previous;
    for (int i = 0; i < r.faces; ++i) {
      // Every ninth face repeats the one before it exactly.
      std::vector<float> v = (i % 9 == 8) ? previous : face(static_cast<int>(rng() % static_cast<unsigned>(r.people)),
                                                             r.spread * (1.0f + 0.5f * static_cast<float>(i % 3)));
      const Uuid f = Uuid::new_v4();
      both([&](FaceClusterer& c) { ASSERT_TRUE(c.add(f, v)); });
      if (i % r.flush_every == r.flush_every - 1) both([](FaceClusterer& c) { c.flush(); });
      if (i % 50 == 0 && (r.flush_every < 100 || i % 600 == 0)) {
        // Ids drawn by a flush differ between the two; stored ones must not.
        const auto x = indexed.match_anchor(v), y = scanned.match_anchor(v);
        EXPECT_EQ(x.has_value(), y.has_value()) << i;
        if (x && y && (stored(*x) || stored(*y))) {
          EXPECT_EQ(*x, *y) << i;
        }
      }
      previous = std::move(v);
    }
    both([](FaceClusterer& c) { c.flush(); });
    const auto a = indexed.take_assignments(), b = scanned.take_assignments();
    EXPECT_EQ(a.size(), static_cast<std::size_t>(r.faces));
    EXPECT_TRUE(normalised(a) == normalised(b));
    // Not everything in one person nor everyone alone: the cases were decided.
    std::set<Uuid> persons;
    for (const auto& x : a) persons.insert(x.person_id);
    EXPECT_GT(persons.size(), static_cast<std::size_t>(r.people / 2));
    EXPECT_LT(persons.size(), static_cast<std::size_t>(r.faces / 2));
    EXPECT_EQ(indexed.anchor_count(), scanned.anchor_count());
  }
}

}  // namespace
}  // namespace vornelic::faces::cluster
