// The label-embeddings file, its fit with the vocabulary, and the scorer: the
// threshold, its ties and the four-label cut, and embeddings that cannot be
// scored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/tags/embedded_data.h"
#include "core/tags/label_embeddings.h"
#include "core/tags/label_score.h"
#include "core/tags/label_vectors.h"
#include "core/tags/vocabulary.h"

namespace vornelic::tags {
namespace {

using namespace label_embeddings;

// Copies the integer's bytes as they lie in memory, so the header field comes out little-endian on
// a little-endian host.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// A file of `count` rows of `dim` floats (row r: the unit vector on axis r % dim).
std::string file_of(std::uint32_t dim, std::uint32_t count, const hash::Sha256& digest, std::string magic = "LTLE",
                    std::uint32_t version = 1) {
  // Magic, version, dim and count take 4 bytes each and the digest 32, so the floats begin at byte
  // 48. The tests below that cut or patch a file count from that offset.
  std::string s = magic + le32(version) + le32(dim) + le32(count);
  s.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The product is taken in size_t so that it cannot wrap at 32 bits. With dim 0 the vector is
  // empty, and the loop's own test on dim keeps r % dim from dividing by zero.
  std::vector<float> v(std::size_t{dim} * count, 0.0f);
  for (std::uint32_t r = 0; r < count && dim > 0; ++r) v[std::size_t{r} * dim + r % dim] = 1.0f;
  s.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  return s;
}

// Hashes the same bytes that check_against is given below, so a file built with this digest counts
// as made from the current vocabulary.
hash::Sha256 vocabulary_digest() { return hash::sha256(embedded_data::vocabulary_tsv()); }

TEST(LabelEmbeddingsFile, ParsesTheHeaderAndRefusesWhatDoesNotFit) {
  const hash::Sha256 digest = vocabulary_digest();
  auto ok = parse_label_embeddings(file_of(4, 3, digest));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->dim(), 4u);
  EXPECT_EQ(ok->rows(), 3u);
  EXPECT_EQ(ok->digest(), digest);
  EXPECT_EQ(ok->row(2)[2], 1.0f);
  EXPECT_EQ(ok->row(2)[1], 0.0f);

  // 48 header bytes and 3 rows of 4 floats make 96 bytes. The lengths in the errors count only the
  // floats: four bytes fewer leave 44, one more gives 49. A file cut to 47 bytes lacks a whole
  // header and is reported as Magic, although its magic is intact.
  const std::string good = file_of(4, 3, digest);
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {good.substr(0, 47), "Magic"},
      {file_of(4, 3, digest, "LTLF"), "Magic"},
      {file_of(4, 3, digest, "LTLE", 2), "Version(2)"},
      {good.substr(0, good.size() - 4), "Length { expected: 48, found: 44 }"},
      {good + "x", "Length { expected: 48, found: 49 }"},
  };
  for (const auto& c : cases) {
    auto r = parse_label_embeddings(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// The vectors must be those of this vocabulary: a build that carries others
// would tag with the wrong names, or name rows past the vocabulary's end.
TEST(LabelEmbeddingsFile, IsCheckedAgainstTheVocabularyItScoresFor) {
  const std::size_t rows = vocabulary::vocabulary().size();
  // Pinned because the expected messages below spell out 212 and 213; a change to the vocabulary's
  // size has to be carried into them.
  ASSERT_EQ(rows, 213u);
  const auto n = static_cast<std::uint32_t>(rows);
  hash::Sha256 other = vocabulary_digest();
  // One flipped bit in the last byte: a comparison that stopped before the end of the digest would
  // miss it.
  other[31] ^= 1;
  std::string not_unit = file_of(512, n, vocabulary_digest());
  const float half = 0.5f;
  // Row 7 starts at 48 + 7 * 2048 = 14384 and its value on axis 7 lies 28 bytes further on.
  // Halving it leaves a vector of length 0.5.
  std::memcpy(not_unit.data() + 48 + 7 * 512 * 4 + 7 * 4, &half, 4);  // row 7's only value
  std::string nan = file_of(512, n, vocabulary_digest());
  const float q = std::numeric_limits<float>::quiet_NaN();
  // Lands in row 0, column 3, beside the row's 1.0. Its length becomes NaN, which compares false
  // with every bound, so a check that only asks whether the length is too far from 1 would let it
  // pass.
  std::memcpy(nan.data() + 48 + 3 * 4, &q, 4);

  struct Case {
    std::string bytes;
    std::string error;  // empty: fits
  };
  const Case cases[] = {
      {file_of(512, n, vocabulary_digest()), ""},
      {file_of(512, n, other), "they were made from another vocabulary file (its SHA-256 differs)"},
      {file_of(512, n - 1, vocabulary_digest()), "they hold 212 vectors for 213 labels"},
      {file_of(256, n, vocabulary_digest()), "their vectors have 256 values, the scene encoder gives 512"},
      {not_unit, "vector 7 is not of unit length"},
      {nan, "vector 0 is not of unit length"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_label_embeddings(c.bytes);
    // Parsing accepts all six files, even the misfits: it looks at the layout alone, and the fit
    // with the vocabulary is a separate step.
    ASSERT_TRUE(parsed);
    auto fits = check_against(*parsed, embedded_data::vocabulary_tsv(), rows);
    if (c.error.empty()) {
      EXPECT_TRUE(fits) << fits.error();
    } else {
      ASSERT_FALSE(fits) << c.error;
      EXPECT_EQ(fits.error(), c.error);
    }
  }

  // What the program shows for each, wherever tagging is offered.
  auto none = load_label_vectors("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "tagging is not available in this build: it carries no label vectors (a build adds them with "
            "-DVORNELIC_LABEL_EMBEDDINGS=<file>)");
  // Four bytes with the right magic are still shorter than a header, hence Magic as the reason.
  auto damaged = load_label_vectors("LTLE");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "tagging is not available in this build: its label vectors are damaged (Magic)");
  auto misfit = load_label_vectors(file_of(512, n, other));
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error(),
            "tagging is not available in this build: its label vectors do not fit its vocabulary: they were made "
            "from another vocabulary file (its SHA-256 differs)");
  EXPECT_TRUE(load_label_vectors(file_of(512, n, vocabulary_digest())));
}

// The digest does not matter here, since scoring takes parsed embeddings without comparing them
// with a vocabulary. The file string is gone when this returns, so the result must not point into
// it. Dim must not be 0 if the rows are to be unit vectors.
LabelEmbeddings axes(std::uint32_t dim, std::uint32_t rows) {
  return *parse_label_embeddings(file_of(dim, rows, {}));
}

TEST(LabelScorer, IsOneHundredTimesTheCosineThroughASoftmax) {
  // 20 rows (three blocks, the last partly filled) on 20 axes.
  const LabelEmbeddings e = axes(20, 20);
  std::vector<float> v(20, 0.0f);
  v[17] = 3.0f;  // any length: only the direction counts
  auto p = label_probabilities(v, e);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 20u);
  // Logits 100 and 0: e^-100 against 1.
  EXPECT_EQ((*p)[17], 1.0f);
  // About 3.8e-44, a subnormal float: the equality holds only while subnormals are not flushed to
  // zero. The divisor, 1 + 19 * e^-100, rounds to 1. Row 19 checks the end of the partly filled
  // block.
  EXPECT_EQ((*p)[0], std::exp(-100.0f));
  EXPECT_EQ((*p)[19], std::exp(-100.0f));

  // Equal cosines share the probability evenly.
  std::vector<float> w(20, 1.0f);
  // Each cosine is 1/sqrt(20), so all logits are equal and each row gets 1/20.
  auto even = label_probabilities(w, e);
  ASSERT_TRUE(even);
  for (float x : *even) EXPECT_FLOAT_EQ(x, 0.05f);

  // Two axes at 45 degrees: logits of 100/sqrt(2) each, the rest 0.
  std::vector<float> u(20, 0.0f);
  u[2] = u[5] = 1.0f;
  auto picked = score_labels(u, e);
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0].row, 2u);  // equal: row order
  EXPECT_EQ((*picked)[1].row, 5u);
  EXPECT_FLOAT_EQ((*picked)[0].probability, 0.5f);
}

TEST(LabelScorer, KeepsTheThresholdItselfAndAtMostFourBestInRowOrderOnTies) {
  const float at = 0.12f;
  // The nearest float under the threshold, so the test tells an inclusive comparison from one that
  // is off by a single step.
  const float below = std::nextafter(0.12f, 0.0f);
  struct Case {
    const char* what;
    std::vector<float> p;
    std::vector<RowScore> kept;
  };
  const Case cases[] = {
      {"exactly 0.12 earns its place, 0.1199 does not", {0.1199f, at, 0.7f, below}, {{2, 0.7f}, {1, at}}},
      {"five at about 0.19: the four best, equal ones in row order",
       {0.05f, 0.19f, 0.191f, 0.19f, 0.189f, 0.19f},
       {{2, 0.191f}, {1, 0.19f}, {3, 0.19f}, {5, 0.19f}}},
      {"NaN is never kept", {std::numeric_limits<float>::quiet_NaN(), 0.5f}, {{1, 0.5f}}},
      {"nothing passes", {0.1f, 0.1f, 0.1f}, {}},
      {"no probabilities", {}, {}},
  };
  // Compares whole lists, so the order counts: highest probability first, then lower row. In the
  // second case row 4 passes the threshold at 0.189 but is fifth best and is cut.
  for (const auto& c : cases) EXPECT_EQ(pick_labels(c.p), c.kept) << c.what;
}

TEST(LabelScorer, AnEmbeddingThatDoesNotFitIsAFailureAndAZeroOneEarnsNothing) {
  const LabelEmbeddings e = axes(512, 10);
  const float inf = std::numeric_limits<float>::infinity();
  // A single square is already 9e38, above the largest float of about 3.4e38.
  std::vector<float> big(512, 3e19f);  // each value finite, the sum of squares is not
  std::vector<float> with_nan(512, 1.0f);
  with_nan[100] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_inf(512, 0.0f);
  with_inf[0] = inf;
  struct Case {
    const char* what;
    std::vector<float> v;
    ScoreError error;
  };
  const Case cases[] = {
      {"511 values", std::vector<float>(511, 1.0f), ScoreError::wrong_length},
      {"513 values", std::vector<float>(513, 1.0f), ScoreError::wrong_length},
      {"no values", {}, ScoreError::wrong_length},
      {"a NaN", with_nan, ScoreError::non_finite},
      {"an infinity", with_inf, ScoreError::non_finite},
      {"a norm past the floats", big, ScoreError::non_finite},
  };
  for (const auto& c : cases) {
    auto r = score_labels(c.v, e);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(display(ScoreError::wrong_length), "the embedding does not have the length of the label vectors");

  // A zero vector has no direction, yet it is a success with no labels, not an error.
  std::vector<float> zero(512, 0.0f);
  auto none = score_labels(zero, e);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<float> tiny(512, 0.0f);
  // Its length of 1e-7 is below 2^-23, about 1.19e-7. Scaled to unit length it would point
  // straight at row 3 and win with a probability near 1, so the empty result shows that it is
  // treated like zero.
  tiny[3] = 1e-7f;  // at the norm guard's side of 2^-23
  auto also_none = score_labels(tiny, e);
  ASSERT_TRUE(also_none);
  EXPECT_TRUE(also_none->empty());
}

TEST(LabelScorer, NamesTheRowsByTheVocabulary) {
  const auto& vocab = vocabulary::vocabulary();
  // The vocabulary has fewer labels than the 512 axes, so each row has an axis of its own and
  // setting v[i] selects label i.
  const LabelEmbeddings e = axes(512, static_cast<std::uint32_t>(vocab.size()));
  std::vector<float> v(512, 0.0f);
  v[0] = 1.0f;   // dog
  v[54] = 1.0f;  // beach
  auto labels = labels_of(v, e, vocab);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 2u);
  // Both have probability 0.5, so row order decides. The names hold only while dog and beach stay
  // at positions 0 and 54 of the vocabulary.
  EXPECT_EQ((*labels)[0].label_id, "dog");
  EXPECT_EQ((*labels)[1].label_id, "beach");
  EXPECT_FLOAT_EQ((*labels)[1].probability, 0.5f);
}

}  // namespace
}  // namespace vornelic::tags
