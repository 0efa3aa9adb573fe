#include "core/library/ml_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/library/paths.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::ml_job {
namespace {

namespace fs = std::filesystem;

struct LeaseWorld {
  testing::TempDir dir;
  testing::ManualClock clock;
  DeviceIdentity me{Uuid::new_v4(), "desk"};
  DeviceIdentity other{Uuid::new_v4(), "laptop"};
  fs::path root = dir / "lib";
  LeaseWorld() { fs::create_directories(hidden_dir(root)); }
};

TEST(MlLease, AcquirePeekRelease) {
  LeaseWorld w;
  auto mine = acquire_lease_file(w.root, w.me, w.clock);
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_TRUE(std::holds_alternative<LeaseFile>(*mine));
  const auto record = LeaseRecord::parse(testing::read_text(lease_path(w.root)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device_name, "desk");
  EXPECT_EQ(record->ttl_ms, kLeaseTtlMs);

  // The other device sees it held; we do not see ourselves as a holder.
  auto seen = peek_lease(w.root, w.clock, w.other.id);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->device_name, "desk");
  EXPECT_FALSE(*peek_lease(w.root, w.clock, w.me.id));
  auto theirs = acquire_lease_file(w.root, w.other, w.clock);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(std::get<HeldBy>(*theirs).device_name, "desk");

  EXPECT_EQ(*release_lease_file(std::get<LeaseFile>(*mine)), false);
  EXPECT_FALSE(fs::exists(lease_path(w.root)));
  EXPECT_EQ(*release_lease_file(std::get<LeaseFile>(*mine)), true);
}

TEST(MlLease, StaleRecordsAreTakenOver) {
  LeaseWorld w;
  ASSERT_TRUE(acquire_lease_file(w.root, w.other, w.clock));
  w.clock.now += kLeaseTtlMs + 1;
  EXPECT_FALSE(*peek_lease(w.root, w.clock, w.me.id));
  auto taken = acquire_lease_file(w.root, w.me, w.clock);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(std::holds_alternative<LeaseFile>(*taken));
  EXPECT_EQ(LeaseRecord::parse(testing::read_text(lease_path(w.root)))->device_id, w.me.id);

  // A damaged file is given the TTL from its modification time.
  testing::write_text(lease_path(w.root), "{\"tok");
  w.clock.now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto damaged = acquire_lease_file(w.root, w.me, w.clock);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(std::holds_alternative<HeldBy>(*damaged));
  w.clock.now += kLeaseTtlMs + 1000;
  auto later = acquire_lease_file(w.root, w.me, w.clock);
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<LeaseFile>(*later));
  for (auto& e : fs::directory_iterator(lease_path(w.root).parent_path()))
    EXPECT_EQ(e.path().filename(), "ml.json") << "left behind: " << e.path();
}

TEST(MlLease, NoHiddenFolderIsNotCreated) {
  LeaseWorld w;
  fs::remove_all(hidden_dir(w.root));
  auto r = acquire_lease_file(w.root, w.me, w.clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_FALSE(fs::exists(hidden_dir(w.root)));
}

// Another computer replaced the lease folder or file by a link out of the
// library, or the file by a FIFO: the lease is neither taken nor judged held
// through it, nothing outside is written or removed, and nothing blocks.
TEST(MlLease, LinksAndFifosInTheLeaseFolderAreRefused) {
  enum class Plant { folder_link, file_link, fifo };
  struct Case {
    const char* what;
    Plant plant;
    std::string error;
  };
  const Case cases[] = {
      {"leases folder is a link", Plant::folder_link, "path leaves the library root"},
      {"lease file is a link", Plant::file_link, "path leaves the library root"},
      {"lease file is a FIFO", Plant::fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    LeaseWorld w;
    const fs::path outside = w.dir / "outside";
    fs::create_directories(outside);
    // A live lease of another device, outside the library.
    const std::uint64_t now = w.clock.now_ms();
    const std::string theirs = LeaseRecord{Uuid::new_v4(), w.other.id, w.other.name, now, now, kLeaseTtlMs}.to_json();
    testing::write_text(outside / "ml.json", theirs);
    const fs::path leases = lease_path(w.root).parent_path();
    if (c.plant == Plant::folder_link) {
      fs::create_directory_symlink(outside, leases);
    } else {
      fs::create_directories(leases);
      if (c.plant == Plant::file_link) fs::create_symlink(outside / "ml.json", lease_path(w.root));
      else ASSERT_EQ(::mkfifo(lease_path(w.root).c_str(), 0644), 0);
    }
    auto acquired = acquire_lease_file(w.root, w.me, w.clock);
    ASSERT_FALSE(acquired) << c.what;
    EXPECT_EQ(acquired.error().display(), c.error) << c.what;
    auto peeked = peek_lease(w.root, w.clock, w.me.id);
    ASSERT_FALSE(peeked) << c.what;
    EXPECT_EQ(peeked.error().display(), c.error) << c.what;
    EXPECT_EQ(testing::read_text(outside / "ml.json"), theirs) << c.what;
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(outside)) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << c.what << ": something was written outside";
  }
}

}  // namespace
}  // namespace vornelic::library::ml_job
