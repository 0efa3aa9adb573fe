// The entry of every analysis pass: on the pass runner, under the library's
// lease, shared by passes of this device, refused while another device holds
// it, and started again once a share that went away answers again. Waits are
// on the runner's condition or on the pass's own steps, never on a clock.
#include "core/jobs/analysis_pass.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "tests/support/lease_timing.h"
#include "tests/support/library_host.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/temp_dir.h"

namespace vornelic::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::ml_job::LeaseRecord;
using library::ml_job::lease_path;

// Members are built in this order: the host points into the device's context and the runner refers
// into the quiet runner, so each has to come after what it uses.
struct World {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local", "desk");
  testing::FakeHost host{&device.context};
  testing::ManualLeaseTiming timing;
  testing::QuietRunner quiet;
  PassRunner& runner = quiet.runner;
  std::shared_ptr<library::Library> lib;
  World() {
    auto made = library::library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(made) << made.error();
    lib = host.current;
    // Replaces the library's lease state before a pass runs, so that lease timing is under the
    // test's control.
    lib->ml_lease = std::make_shared<library::ml_job::MlLeaseState>(timing.timing());
  }
  // Reads the lease file itself, not the state in memory, so an empty result after a pass shows
  // that the file is gone from the library folder.
  std::optional<LeaseRecord> record() const {
    if (!fs::exists(lease_path(lib->root))) return std::nullopt;
    return LeaseRecord::parse(testing::read_text(lease_path(lib->root)));
  }
  // Moving this file away is how the tests below make the library folder stop answering.
  fs::path manifest() const { return lib->root / ".vornelic" / "library.json"; }
};

// The cancel kind is what the runner's cancel call is given to end this pass. The 1 ms step keeps
// the wait for a lost share short.
AnalysisPass pass_of(PassKind kind, JobKind cancel) {
  AnalysisPass pass;
  pass.kind = kind;
  pass.cancel = cancel;
  pass.share_wait_step = 1ms;
  return pass;
}

TEST(AnalysisPass, RunsUnderTheLeaseAndGivesItBack) {
  World w;
  std::optional<LeaseRecord> during;
  auto ran = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::tags, JobKind::tag_scan),
                               [&](PassContext& pass, bool resumed) -> Result<std::uint64_t, std::string> {
                                 EXPECT_FALSE(resumed);
                                 EXPECT_TRUE(w.runner.status(PassKind::tags).running);
                                 EXPECT_NE(pass.lease(), nullptr);
                                 // Copied while the body runs, because the file is gone once the
                                 // pass has returned.
                                 during = w.record();
                                 return 7;
                               });
  ASSERT_TRUE(ran);
  // The second value names another device that holds the lease; it is empty when the pass ran
  // here.
  EXPECT_EQ(*ran, (AnalysisEnd{7, std::nullopt}));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->device_id, w.lib->device.id);
  EXPECT_FALSE(w.record()) << "given back at the end";
  EXPECT_FALSE(w.runner.status(PassKind::tags).running);
}

TEST(AnalysisPass, PassesOfThisDeviceShareOneLease) {
  World w;
  std::promise<void> tags_ran;
  auto ran = run_analysis_pass(
      w.runner, *w.lib, pass_of(PassKind::faces, JobKind::face_scan),
      [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
        const auto faces_token = w.record()->token;
        // A tag pass starts while the face pass runs: it joins the lease.
        auto tags = std::async(std::launch::async, [&] {
          // Started from a second thread, because the call returns only when its pass is over and
          // the face body has to stay active meanwhile.
          return run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::tags, JobKind::tag_scan),
                                   [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
                                     // The same token shows that the tag pass joined the existing
                                     // lease and did not write a new one.
                                     EXPECT_EQ(w.record()->token, faces_token);
                                     EXPECT_EQ(w.lib->ml_lease->jobs(), 2u);
                                     return 2;
                                   });
        });
        // Waits for the whole tag pass, so the next check sees the lease after one of its two jobs
        // has left.
        auto tag_end = tags.get();
        EXPECT_TRUE(tag_end && tag_end->total == 2);
        EXPECT_TRUE(w.record()) << "the face pass still holds it";
        return 1;
      });
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->total, 1u);
  EXPECT_FALSE(w.record());
}

TEST(AnalysisPass, AnotherDeviceOrAFailedAcquisitionKeepsTheBodyFromRunning) {
  World w;
  const std::uint64_t now = w.device.clock->now;
  fs::create_directories(lease_path(w.lib->root).parent_path());
  // Another device's record, stamped with this device's current time, stands in the library before
  // the pass asks for the lease.
  testing::write_text(lease_path(w.lib->root),
                      LeaseRecord{Uuid::new_v4(), Uuid::new_v4(), "laptop", now, now, 600'000}.to_json());
  bool ran_body = false;
  auto body = [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
    ran_body = true;
    return 1;
  };
  auto elsewhere = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::ocr, JobKind::ocr_scan), body);
  // A lease held elsewhere is an ordinary end with a total of 0 and the holder's name, not an
  // error.
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, (AnalysisEnd{0, "laptop"}));
  EXPECT_FALSE(ran_body);
  EXPECT_EQ(w.record()->device_name, "laptop");

  // The other device's record goes first, so that the second refusal comes from the missing folder
  // and not from that holder.
  fs::remove_all(w.lib->root / ".vornelic" / "leases");
  fs::rename(w.lib->root / ".vornelic", w.dir / "away");
  auto failed = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::ocr, JobKind::ocr_scan), body);
  // Put back before the assertions, since a failed ASSERT leaves the test at once.
  fs::rename(w.dir / "away", w.lib->root / ".vornelic");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Refusal::Kind::no_lease);
  EXPECT_EQ(failed.error().display(), "io error at " + w.lib->root.string() + ": the library folder of " +
                                          (w.lib->root / ".vornelic" / "leases").string() + " is not there");
  EXPECT_FALSE(ran_body);
  EXPECT_FALSE(w.runner.status(PassKind::ocr).running);
}

TEST(AnalysisPass, ABodyFailureIsThePassesErrorAndTheLeaseGoesBack) {
  World w;
  auto ran = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::faces, JobKind::face_scan),
                               [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
                                 return fail(std::string("image decode failed for x: truncated"));
                               });
  ASSERT_FALSE(ran);
  // The kind separates a body that ran and failed from a pass that got no lease; the body's own
  // message comes through unchanged.
  EXPECT_EQ(ran.error().kind, Refusal::Kind::failed);
  EXPECT_EQ(ran.error().display(), "image decode failed for x: truncated");
  EXPECT_FALSE(w.record());
}

// The library folder stops answering in the middle of a pass: its jobs are
// cancelled, the pass waits for the folder and starts again, resumed.
TEST(AnalysisPass, APassThatLostTheShareStartsAgainWhenItAnswers) {
  World w;
  std::promise<void> first_done;
  std::vector<bool> attempts;
  std::thread restore;
  auto ran = run_analysis_pass(
      w.runner, *w.lib, pass_of(PassKind::faces, JobKind::face_scan),
      [&](PassContext& pass, bool resumed) -> Result<std::uint64_t, std::string> {
        attempts.push_back(resumed);
        // The second attempt ends here with 5, before the code that takes the manifest away, so
        // the share is lost once only.
        if (resumed) return 5;
        fs::rename(w.manifest(), w.dir / "library.json");
        // A decode failed: is it the file's or the share's?
        EXPECT_FALSE(library::ml_job::confirm_share_or_cancel(*w.lib));
        // The failed check has already cancelled this device's jobs, so the body can see that it
        // should stop.
        EXPECT_TRUE(pass.cancelled());
        EXPECT_FALSE(pass.may_go_on());
        // The manifest comes back from another thread, since this one goes on to wait for the
        // share inside the pass. The thread starts with the promise unset, so the share stays away
        // until the first attempt is about to return.
        restore = std::thread([&, done = first_done.get_future()]() mutable {
          done.wait();
          fs::rename(w.dir / "library.json", w.manifest());
        });
        first_done.set_value();
        return 3;
      });
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole program.
  restore.join();
  ASSERT_TRUE(ran) << ran.error().display();
  // Totals of the attempts add up: 3 from the one that lost the share and 5 from the resumed one.
  EXPECT_EQ(*ran, (AnalysisEnd{8, std::nullopt}));
  EXPECT_EQ(attempts, (std::vector<bool>{false, true}));
  EXPECT_FALSE(w.record());
}

TEST(AnalysisPass, ACancelWhileWaitingForTheShareEndsThePass) {
  World w;
  std::thread cancel;
  auto ran = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::tags, JobKind::tag_scan),
                               [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
                                 fs::rename(w.manifest(), w.dir / "library.json");
                                 // Marks the share as lost directly, without a check of the
                                 // folder, so the pass goes into its wait when the body returns.
                                 library::ml_job::cancel_jobs_share_lost(*w.lib->ml_lease);
                                 // Cancelled once the pass waits for the share.
                                 cancel = std::thread([&] {
                                   while (w.runner.status(PassKind::tags).running) std::this_thread::yield();
                                   // The kind stops counting as running once the body has returned
                                   // and the pass waits for the share, so the cancel arrives
                                   // during the wait and not during the body.
                                   w.runner.cancel(JobKind::tag_scan);
                                 });
                                 return 4;
                               });
  cancel.join();
  // Put back only after the pass has ended; earlier, the pass could have started again instead of
  // ending through the cancel.
  fs::rename(w.dir / "library.json", w.manifest());
  ASSERT_TRUE(ran);
  // The work done before the share was lost still counts, and a cancelled wait is not an error. A
  // second attempt would have made the total 8.
  EXPECT_EQ(*ran, (AnalysisEnd{4, std::nullopt}));
}

TEST(AnalysisPass, ALibrarySwitchWhileWaitingForTheShareEndsThePass) {
  World w;
  std::thread other_library;
  auto ran = run_analysis_pass(w.runner, *w.lib, pass_of(PassKind::ocr, JobKind::ocr_scan),
                               [&](PassContext&, bool) -> Result<std::uint64_t, std::string> {
                                 fs::rename(w.manifest(), w.dir / "library.json");
                                 library::ml_job::cancel_jobs_share_lost(*w.lib->ml_lease);
                                 other_library = std::thread([&] {
                                   while (w.runner.status(PassKind::ocr).running) std::this_thread::yield();
                                   // Moves the runner to its next epoch, as a library switch does.
                                   // No job kind is cancelled here, so the epoch alone has to end
                                   // the wait; the manifest is still away, and the share cannot
                                   // end it.
                                   w.runner.next_epoch();
                                 });
                                 return 1;
                               });
  other_library.join();
  fs::rename(w.dir / "library.json", w.manifest());
  ASSERT_TRUE(ran);
  // One attempt's total: the body did not run again for the library that was left.
  EXPECT_EQ(ran->total, 1u);
}

}  // namespace
}  // namespace vornelic::jobs
