/*
 * Checks file digests against the b3sum tool and against hashing the same bytes in memory, then
 * the refusals and the hex form. hash_file takes any path, while hash_original takes a library
 * root and a relative name and refuses paths that lead outside. The tests share no state: each one
 * that needs files makes its own temporary directory. The b3sum program must be installed for the
 * comparison to run.
 */
#include "core/hash/content_hash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "tests/support/hostile_paths.h"
#include "tests/support/temp_dir.h"

namespace vornelic::hash {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The fixed seed gives the same bytes on every run; each byte is the low 8 bits of one generator
// output.
std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(HashFile, MatchesB3sumAcrossBufferBoundaries) {
  TempDir dir;
  // Empty input, the sizes on either side of 1024 (BLAKE3's chunk length) and of 65536, and two
  // longer files that end in a partial block.
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, 3 * 65536 + 17, 5 * 1024 * 1024 + 3};
  for (size_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    auto path = dir / name;
    testing::write_text(path, pseudo_random_bytes(size, static_cast<unsigned>(size)));
    auto ours = hash_file(path);
    ASSERT_TRUE(ours) << size;
    // With --no-names the tool prints only the digest and a newline, hence the newline added
    // below.
    std::string oracle = testing::run_capture({"b3sum", "--no-names", path.string()});
    EXPECT_EQ(ours->to_hex() + "\n", oracle) << "size " << size;
    EXPECT_EQ(*ours, ContentHash::of_bytes(testing::read_text(path))) << size;
    auto original = hash_original(dir.path(), name);
    ASSERT_TRUE(original) << original.error().display();
    EXPECT_EQ(*original, *ours) << size;
  }
}

// Hashing ends promptly on whatever a peer planted (a hang here is the fault),
// and nothing outside the library gets a digest.
TEST(HashOriginal, RefusesWhatAPeerCanPlant) {
  TempDir dir;
  const fs::path root = dir / "lib";
  for (const auto& h : testing::plant_hostile_paths(root, dir / "outside", "2023/evil", ".jpg", "outside bytes")) {
    SCOPED_TRACE(h.what);
    auto r = hash_original(root, h.relative);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, h.refused) << r.error().display();
  }
  // A user's import source may be a link, but never something that is not a file.
  if (::mkfifo((dir / "source.fifo").c_str(), 0644) != 0) FAIL() << "mkfifo failed";
  // Opening a fifo that has no writer can block, and /dev/zero never reaches an end, so both must
  // be refused before any reading.
  for (const fs::path& source : {dir / "source.fifo", fs::path("/dev/zero")}) {
    auto r = hash_file(source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().display(), "not a regular file");
  }
  // hash_file knows no library root, so it follows the link and digests the bytes outside.
  EXPECT_EQ(hash_file(root / "2023/evil_link.jpg"), ContentHash::of_bytes("outside bytes"));

  // Set before the call, so the outcome doesn't depend on timing.
  std::atomic<bool> cancel{true};
  testing::write_text(root / "big.bin", std::string(1 << 20, 'x'));
  EXPECT_EQ(hash_original(root, "big.bin", &cancel).error().kind, util::OriginalError::Kind::Cancelled);
}

TEST(HashFile, MissingFileIsNotFound) {
  TempDir dir;
  auto r = hash_file(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(ContentHashHex, RoundTripsAndRefusesBadText) {
  // 2 + 62 = 64 digits, the length of a 32-byte digest.
  const std::string lower = "0a" + std::string(62, 'f');
  auto h = ContentHash::from_hex(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->to_hex(), lower);
  EXPECT_EQ(ContentHash::from_hex("0A" + std::string(62, 'F')), h);
  EXPECT_EQ(ContentHash::from_hex("0a" + std::string(31, 'F') + std::string(31, 'f')),
            ContentHash::from_hex("0a" + std::string(62, 'f')));
  // The first two miss the length by one. The others are 64 bytes long and must fail on their
  // characters: the accented letter takes two bytes, and +1 would pass a number parser that allows
  // a sign.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                                 std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a') + "+1"})
    EXPECT_FALSE(ContentHash::from_hex(bad)) << bad;
}

}  // namespace
}  // namespace vornelic::hash
