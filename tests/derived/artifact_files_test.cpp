#include "core/derived/artifact_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/derived/artifact.h"
#include "core/util/atomic_file.h"
#include "core/util/unique_fd.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/temp_dir.h"

namespace vornelic::derived {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

hash::ContentHash counting_hash() {
  hash::ContentHash h;
  for (std::uint8_t i = 0; i < 32; ++i) h.bytes[i] = i;
  return h;
}

TEST(ArtifactFiles, FoldersFollowTheKindAndAValidFacesGeneration) {
  EXPECT_EQ(artifact_folder("/data/lib", DerivedKind::tags, std::nullopt).path(), "/data/lib/.vornelic/derived/tags/v1");
  EXPECT_EQ(artifact_folder("/data/lib", DerivedKind::ocr, "ab").relative, ".vornelic/derived/ocr/v1");
  EXPECT_EQ(artifact_folder("/data/lib", DerivedKind::faces, "0A1B").relative, ".vornelic/derived/faces/v1.0A1B");

  struct Case {
    std::optional<json::Value> value;
    std::optional<std::string> generation;
  };
  const Case cases[] = {
      {json::Value("0a1b2c3d4e5f"), "0a1b2c3d4e5f"},
      {json::Value("0A1B"), "0A1B"},
      {json::Value(std::string(32, 'f')), std::string(32, 'f')},
      {std::nullopt, std::nullopt},
      {json::Value(nullptr), std::nullopt},
      {json::Value(12), std::nullopt},
      {json::Value(""), std::nullopt},
      {json::Value(std::string(33, 'a')), std::nullopt},
      {json::Value("00112233-4455-6677-8899-aabbccddeeff"), std::nullopt},
      {json::Value("../x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(faces_generation_from(c.value), c.generation) << (c.value ? c.value->dump() : "absent");

  EXPECT_EQ(artifact_path(artifact_folder("/r", DerivedKind::tags, std::nullopt), counting_hash()),
            "/r/.vornelic/derived/tags/v1/00/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.cbor");
}

TEST(ArtifactFiles, WrittenOnceAndAnExistingFileIsKept) {
  TempDir lib;
  fs::create_directories(lib / ".vornelic");
  const auto folder = artifact_folder(lib.path(), DerivedKind::tags, std::nullopt);
  const auto h = counting_hash();
  ASSERT_EQ(write_artifact(folder, h, "first").value(), WriteOutcome::written);
  ASSERT_EQ(write_artifact(folder, h, "second").value(), WriteOutcome::already_there);
  EXPECT_EQ(read_artifact(folder, h).value(), "first");
  // No temporary file is left in the shard.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(artifact_path(folder, h).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ArtifactFiles, WriteRefusesAMissingLibraryFolderAndCreatesNothing) {
  TempDir lib;
  auto r = write_artifact(artifact_folder(lib.path(), DerivedKind::ocr, std::nullopt), counting_hash(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("is not there"), std::string::npos) << r.error().display();
  EXPECT_FALSE(fs::exists(lib / ".vornelic"));
}

TEST(ArtifactFiles, ReadRefusesHostileFilesBeforeReading) {
  TempDir lib;
  TempDir outside;
  const auto folder = artifact_folder(lib.path(), DerivedKind::faces, std::nullopt);
  const std::string shard = folder.relative + "/00";
  fs::create_directories(lib.path() / shard);
  // Each planted thing is moved to the artifact's own name, one at a time (the
  // path through a linked folder has nothing of its own to move).
  auto planted = testing::plant_hostile_paths(lib.path(), outside.path(), shard + "/p", ".cbor", "outside");
  for (const auto& p : planted) {
    if (fs::is_symlink((lib.path() / p.relative).parent_path())) continue;
    fs::rename(lib.path() / p.relative, artifact_path(folder, counting_hash()));
    EXPECT_FALSE(read_artifact(folder, counting_hash()).has_value()) << p.what;
    fs::remove(artifact_path(folder, counting_hash()));
  }
  // A file over the cap is refused by its size alone (sparse: nothing to read).
  {
    std::ofstream(artifact_path(folder, counting_hash())).put('x');
  }
  fs::resize_file(artifact_path(folder, counting_hash()), kMaxArtifactBytes + 1);
  auto big = read_artifact(folder, counting_hash());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
}

TEST(ArtifactFiles, ListingTakesArtifactNamesOnly) {
  TempDir lib;
  const auto folder = artifact_folder(lib.path(), DerivedKind::ocr, std::nullopt);
  EXPECT_TRUE(list_artifacts(folder, any_artifact).value().hashes.empty());  // no folder yet

  const std::string hex = counting_hash().to_hex();
  std::string upper = std::string(64, 'A');
  const auto shard = folder.path() / "ab";
  const auto odd_shard = folder.path() / "not-hex";
  fs::create_directories(shard);
  fs::create_directories(odd_shard);
  testing::write_text(shard / (hex + ".cbor"), "");
  testing::write_text(odd_shard / (upper + ".cbor"), "");  // any shard name, upper case digits
  testing::write_text(shard / ".cbor", "");
  testing::write_text(shard / (hex.substr(1) + ".cbor"), "");
  testing::write_text(shard / (hex + "0.cbor"), "");
  testing::write_text(shard / (std::string(64, 'b') + "cbor"), "");
  testing::write_text(shard / (std::string(64, 'c') + ".cbor.tmp-00112233-4455-6677-8899-aabbccddeeff"), "");
  testing::write_text(folder.path() / (std::string(64, 'd') + ".cbor"), "");  // not in a shard
  ::mkfifo((shard / (std::string(64, 'e') + ".cbor")).c_str(), 0600);      // named right: listed, read refuses
  fs::create_directory_symlink(shard, folder.path() / "linked");             // a link is no shard

  auto listed = list_artifacts(folder, any_artifact);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  const std::set<hash::ContentHash> want = {counting_hash(), *hash::ContentHash::from_hex(upper),
                                            *hash::ContentHash::from_hex(std::string(64, 'e'))};
  EXPECT_EQ(listed->hashes, want);
  EXPECT_EQ(listed->unreadable_shards, 0u);
  // The listing holds only what is asked for, however many names the folder has.
  auto asked = list_artifacts(folder, [&](const hash::ContentHash& h) { return h == counting_hash(); });
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->hashes, std::set<hash::ContentHash>{counting_hash()});
}

// What a write killed before its rename left goes once it is a day old; a
// fresh temporary (a write in progress, maybe another device's), a published
// file and anything not named as the share writer names a temporary stay.
TEST(ArtifactFiles, TemporariesADayOldAreRemoved) {
  TempDir lib;
  const auto folder = artifact_folder(lib.path(), DerivedKind::tags, std::nullopt);
  const std::uint64_t now_ms = 10'000ull * 24 * 3600 * 1000;
  EXPECT_EQ(remove_stale_temporaries(folder, now_ms).value(), 0u);  // no folder yet

  const std::string uuid = "00112233-4455-6677-8899-aabbccddeeff";
  const std::string hex = counting_hash().to_hex();
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t age_ms;
    bool goes;
  } cases[] = {
      {"a temporary two days old", hex + ".cbor.tmp-" + uuid, 48ull * 3600 * 1000, true},
      {"a temporary of a write in progress", std::string(64, 'a') + ".cbor.tmp-" + uuid, 60'000, false},
      {"a published file two days old", hex + ".cbor", 48ull * 3600 * 1000, false},
      {"an id that is no UUID", std::string(64, 'b') + ".cbor.tmp-" + uuid.substr(1), 48ull * 3600 * 1000, false},
      {"an upper-case UUID", std::string(64, 'c') + ".cbor.tmp-00112233-4455-6677-8899-AABBCCDDEEFF",
       48ull * 3600 * 1000, false},
      {"not an artifact's name", "notes.txt.tmp-" + uuid, 48ull * 3600 * 1000, false},
  };
  const auto shard = folder.path() / "ab";
  fs::create_directories(shard);
  for (const auto& c : cases) {
    testing::write_text(shard / c.name, "x");
    const auto changed_ms = static_cast<std::int64_t>(now_ms - c.age_ms);
    const timespec times[2] = {{changed_ms / 1000, 0}, {changed_ms / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (shard / c.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.what;
  }
  // A link named as a temporary is not followed or removed, nor what it names.
  const std::string linked = std::string(64, 'd') + ".cbor.tmp-" + uuid;
  fs::create_symlink(shard / cases[2].name, shard / linked);

  EXPECT_EQ(remove_stale_temporaries(folder, now_ms).value(), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(shard / c.name), !c.goes) << c.what;
  EXPECT_TRUE(fs::is_symlink(shard / linked));
  EXPECT_EQ(remove_stale_temporaries(folder, now_ms).value(), 0u);
}

// A temporary whose writer still holds it stays however old it looks: the
// share's clock and this device's need not agree, and the writer (here or on
// another device) renames it a moment later.
TEST(ArtifactFiles, ATemporaryStillBeingWrittenStays) {
  TempDir lib;
  const auto folder = artifact_folder(lib.path(), DerivedKind::tags, std::nullopt);
  const auto shard = folder.path() / "00";
  fs::create_directories(shard);
  const std::string target = counting_hash().to_hex() + ".cbor";
  util::UniqueFd dir(::open(shard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto temp = util::atomic_file::Temporary::create(dir.get(), shard, {.stem = target, .lock = true});
  ASSERT_TRUE(temp) << temp.error().display();
  ASSERT_TRUE(temp->write("bytes"));
  ASSERT_TRUE(temp->sync());
  const std::uint64_t now_ms = 10'000ull * 24 * 3600 * 1000;
  const std::int64_t changed_s = static_cast<std::int64_t>((now_ms - 48ull * 3600 * 1000) / 1000);
  const timespec times[2] = {{changed_s, 0}, {changed_s, 0}};
  ASSERT_EQ(::futimens(temp->fd(), times), 0);

  EXPECT_EQ(remove_stale_temporaries(folder, now_ms).value(), 0u);
  EXPECT_TRUE(fs::exists(temp->path()));
  ASSERT_TRUE(temp->rename_to(target, util::atomic_file::Replace::never));
  EXPECT_EQ(testing::read_text(shard / target), "bytes");
}

}  // namespace
}  // namespace vornelic::derived
