#include "core/hash/content_hash.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/temp_dir.h"

namespace vornelic::hash {
namespace {

using testing::TempDir;

std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(HashFile, MatchesB3sumAcrossBufferBoundaries) {
  TempDir dir;
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, 3 * 65536 + 17, 5 * 1024 * 1024 + 3};
  for (size_t size : sizes) {
    auto path = dir / ("f" + std::to_string(size));
    testing::write_text(path, pseudo_random_bytes(size, static_cast<unsigned>(size)));
    auto ours = hash_file(path);
    ASSERT_TRUE(ours) << size;
    std::string oracle = testing::run_capture({"b3sum", "--no-names", path.string()});
    EXPECT_EQ(ours->to_hex() + "\n", oracle) << "size " << size;
    EXPECT_EQ(*ours, ContentHash::of_bytes(testing::read_text(path))) << size;
  }
}

TEST(HashFile, MissingFileIsNotFound) {
  TempDir dir;
  auto r = hash_file(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(ContentHashHex, RoundTripsAndRefusesBadText) {
  const std::string lower = "0a" + std::string(62, 'f');
  auto h = ContentHash::from_hex(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->to_hex(), lower);
  EXPECT_EQ(ContentHash::from_hex("0A" + std::string(62, 'F')), h);
  EXPECT_EQ(ContentHash::from_hex("0a" + std::string(31, 'F') + std::string(31, 'f')),
            ContentHash::from_hex("0a" + std::string(62, 'f')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                                 std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a') + "+1"})
    EXPECT_FALSE(ContentHash::from_hex(bad)) << bad;
}

}  // namespace
}  // namespace vornelic::hash
