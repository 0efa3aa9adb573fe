#include "core/library/share_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "tests/support/library_world.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::share_link {
namespace {

namespace fs = std::filesystem;

// A folder probe that hangs, as on a dead network mount, until released.
struct HangingMount {
  static inline std::atomic<int> started{0};
  static inline std::latch* release = nullptr;
  static bool answers(const fs::path&) {
    ++started;
    release->wait();
    return true;
  }
};

TEST(ShareLinkProbe, OneProbeInFlightPerRootHoweverOftenAsked) {
  std::latch release(1);
  HangingMount::release = &release;
  HangingMount::started = 0;
  const fs::path dead = "/mnt/dead-share-of-this-test";

  std::vector<ProbeHandle> asked;
  for (int i = 0; i < 20; ++i) asked.push_back(start_folder_probe(dead, HangingMount::answers));
  release.count_down();
  for (auto& handle : asked) EXPECT_TRUE(handle.get());
  EXPECT_EQ(HangingMount::started.load(), 1) << "a second probe of a hanging root was started";

  // Once it has ended, the next question probes afresh.
  std::latch open(0);
  HangingMount::release = &open;
  EXPECT_TRUE(start_folder_probe(dead, HangingMount::answers).get());
  EXPECT_EQ(HangingMount::started.load(), 2);
}

TEST(ShareLinkProbe, AHangingFolderDoesNotAnswerWithinTheLimit) {
  static std::latch release(1);  // outlives the probe, which ends after the test
  HangingMount::release = &release;
  HangingMount::started = 0;
  EXPECT_FALSE(folder_answers("/mnt/another-dead-share", std::chrono::milliseconds(20), HangingMount::answers));
  release.count_down();  // the probe ends on its own later; its result is dropped
}

TEST(ShareLinkProbe, FolderAnswersOnlyWithALibraryAndAThrowingProbeDoesNot) {
  testing::TempDir dir;
  EXPECT_FALSE(folder_answers(dir.path()));  // empty mount point: not initialised
  auto throws = [](const fs::path&) -> bool { throw std::runtime_error("the mount went away"); };
  EXPECT_FALSE(start_folder_probe(dir / "other", throws).get());
}

TEST(ShareLinkState, FailuresGoOfflineAfterThirtySecondsAndAnswersComeBackThroughDraining) {
  ShareLinkState s;
  for (std::uint64_t t : {0, 10'000, 29'999}) {
    record_failure(s, 1'000'000 + t);
    EXPECT_EQ(s.link, Link::Unanswered) << t;
  }
  EXPECT_EQ(s.first_failure_ms, 1'000'000u);
  record_failure(s, 1'030'000);
  EXPECT_EQ(s.link, Link::Offline);
  EXPECT_EQ(s.outages, 1u) << "one run of failures is one outage";

  record_answer(s, false);
  EXPECT_EQ(s.link, Link::Draining);
  EXPECT_FALSE(s.first_failure_ms);
  record_answer(s, false);
  EXPECT_EQ(s.link, Link::Draining);
  record_failure(s, 2'000'000);  // a failure while draining: offline again, a fresh run
  EXPECT_EQ(s.link, Link::Offline);
  EXPECT_EQ(s.first_failure_ms, 2'000'000u);
  EXPECT_EQ(s.outages, 2u);
  record_answer(s, true);
  EXPECT_EQ(s.link, Link::Online);
  EXPECT_EQ(s.outages, 2u) << "an answer leaves the count of outages";

  // Unanswered comes straight back online; a clock that went back counts as no time.
  ShareLinkState u;
  record_failure(u, 5'000);
  record_failure(u, 1'000);
  EXPECT_EQ(u.link, Link::Unanswered);
  record_answer(u, false);
  EXPECT_EQ(u.link, Link::Online);
  EXPECT_EQ(u.outages, 1u);
  EXPECT_EQ(name_of(Link::Draining), "draining");
}


// The open library's own probe: a healthy folder answers every prober at once;
// a folder holding a copy of another library (its manifest names another id)
// does not answer for this one.
TEST(ShareLinkProbe, TheOpenLibrarysFolderAnswersOnlyWithItsOwnManifest) {
  testing::LibraryWorld world;
  auto lib = world.lib;
  ASSERT_TRUE(lib);
  auto a = std::async(std::launch::async, [&] { return probe(*lib); });
  auto b = std::async(std::launch::async, [&] { return probe(*lib); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  Manifest other = lib->manifest;
  other.library_uuid = Uuid::new_v4();
  ASSERT_TRUE(Manifest::write(lib->root / ".vornelic", other));
  EXPECT_FALSE(probe(*lib));
  ASSERT_TRUE(Manifest::write(lib->root / ".vornelic", lib->manifest));
  EXPECT_TRUE(probe(*lib));
  fs::remove(lib->root / ".vornelic/library.json");
  EXPECT_FALSE(probe(*lib));
}

}  // namespace
}  // namespace vornelic::library::share_link
