// The analysis lease: the file steps as several devices meet in one lease
// folder, and the lease state of one device (jobs joining and leaving, the
// heartbeat, a lease lost or given back). Time is the test's: wall clocks,
// the monotonic clock and the heartbeat all move by hand.
#include "core/library/ml_job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "tests/support/lease_timing.h"
#include "tests/support/library_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::ml_job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kLimit{20'000};

// One device's view of a lease folder: its wall clock and its sightings.
struct Device {
  DeviceIdentity id;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<testing::ManualSteadyClock> steady = std::make_shared<testing::ManualSteadyClock>();
  Sightings sightings{steady};
  explicit Device(std::string name) : id{Uuid::new_v4(), std::move(name)} {}
  auto acquire(const fs::path& root) { return acquire_lease_file(root, id, clock, sightings); }
  auto peek(const fs::path& root) { return peek_lease(root, *clock, id.id, sightings); }
  void wait(std::uint64_t ms) { steady->now += ms; }
};

struct LeaseWorld {
  testing::TempDir dir;
  Device me{"desk"};
  Device other{"laptop"};
  fs::path root = dir / "lib";
  LeaseWorld() { fs::create_directories(hidden_dir(root)); }
  std::optional<LeaseRecord> record() { return LeaseRecord::parse(testing::read_text(lease_path(root))); }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(lease_path(root).parent_path())) names.push_back(e.path().filename());
    return names;
  }
};

TEST(MlLease, AcquirePeekRelease) {
  LeaseWorld w;
  auto mine = w.me.acquire(w.root);
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_TRUE(std::holds_alternative<LeaseFile>(*mine));
  EXPECT_EQ(testing::read_text(lease_path(w.root)),
            fmt::format(R"({{"token":"{}","device_id":"{}","device_name":"desk","acquired_ms":{},"heartbeat_ms":{},)"
                        R"("ttl_ms":600000}})",
                        std::get<LeaseFile>(*mine).token.to_string(), w.me.id.id.to_string(), w.me.clock->now.load(),
                        w.me.clock->now.load()));

  // The other device sees it held; we do not see ourselves as a holder.
  auto seen = w.other.peek(w.root);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, (HeldBy{"desk", w.me.id.id}));
  EXPECT_FALSE(*w.me.peek(w.root));
  auto theirs = w.other.acquire(w.root);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(std::get<HeldBy>(*theirs).device_name, "desk");

  EXPECT_EQ(*release_lease_file(std::get<LeaseFile>(*mine)), false);
  EXPECT_FALSE(fs::exists(lease_path(w.root)));
  EXPECT_EQ(*release_lease_file(std::get<LeaseFile>(*mine)), true);
}

// Another device's record is stale only once it has stayed the same for longer
// than its time-to-live on this device's own monotonic clock: a wall clock far
// ahead takes nothing, and every heartbeat starts the count again.
TEST(MlLease, AForeignRecordIsStaleOnlyWhenUnchangedForItsTtlHere) {
  LeaseWorld w;
  auto theirs = w.other.acquire(w.root);
  ASSERT_TRUE(theirs && std::holds_alternative<LeaseFile>(*theirs));
  w.me.clock->now += 100 * kLeaseTtlMs;  // our wall clock runs far ahead
  auto first = w.me.acquire(w.root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<HeldBy>(*first)) << "judged by the wall clocks, this lease was taken";

  w.me.wait(kLeaseTtlMs);
  EXPECT_TRUE(*w.me.peek(w.root)) << "unchanged for exactly the TTL: still held";
  // A heartbeat of the holder starts the count again.
  w.other.clock->now += 180'000;
  ASSERT_EQ(*renew_lease(std::get<LeaseFile>(*theirs)), false);
  w.me.wait(1);
  EXPECT_TRUE(*w.me.peek(w.root));
  w.me.wait(kLeaseTtlMs);
  EXPECT_TRUE(*w.me.peek(w.root));
  w.me.wait(1);
  EXPECT_FALSE(*w.me.peek(w.root)) << "unchanged for longer than the TTL: stale";
  auto taken = w.me.acquire(w.root);
  ASSERT_TRUE(taken && std::holds_alternative<LeaseFile>(*taken));
  EXPECT_EQ(w.record()->device_id, w.me.id.id);
  EXPECT_EQ(w.folder(), std::vector<std::string>{"ml.json"});
  // The holder's next heartbeat finds it lost and writes nothing.
  EXPECT_EQ(*renew_lease(std::get<LeaseFile>(*theirs)), true);
  EXPECT_EQ(w.record()->device_id, w.me.id.id);
}

// A record of another device judged by both clocks: a heartbeat older than
// the TTL by our wall clock in a file that is old as well (a dead device) is
// taken at once; the same heartbeat in a file rewritten just now (a live holder
// whose clock runs behind) and a heartbeat in our future are taken only once
// unchanged for the TTL here.
TEST(MlLease, AForeignRecordOldByOurClockIsTakenAtOnceUnlessItsFileIsFresh) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* what;
    std::int64_t heartbeat_from_now_ms;
    bool file_a_day_old;
    bool taken_at_once;
  };
  const Case cases[] = {
      {"a day-old heartbeat of a dead device", -static_cast<std::int64_t>(kDay), true, true},
      {"just over the TTL, the file as old", -static_cast<std::int64_t>(kLeaseTtlMs) - 1000, true, true},
      {"a day-old heartbeat in a file written just now", -static_cast<std::int64_t>(kDay), false, false},
      {"a heartbeat a day ahead of our clock", static_cast<std::int64_t>(kDay), true, false},
      {"a heartbeat within the TTL", -60'000, true, false},
  };
  for (const auto& c : cases) {
    LeaseWorld w;
    fs::create_directories(lease_path(w.root).parent_path());
    const std::uint64_t heartbeat = static_cast<std::uint64_t>(static_cast<std::int64_t>(w.me.clock->now.load()) +
                                                               c.heartbeat_from_now_ms);
    testing::write_text(lease_path(w.root),
                        LeaseRecord{Uuid::new_v4(), w.other.id.id, "laptop", heartbeat, heartbeat, kLeaseTtlMs}.to_json());
    if (c.file_a_day_old)
      fs::last_write_time(lease_path(w.root), fs::last_write_time(lease_path(w.root)) - std::chrono::hours(24));
    auto first = w.me.acquire(w.root);
    ASSERT_TRUE(first) << c.what << ": " << first.error().display();
    EXPECT_EQ(std::holds_alternative<LeaseFile>(*first), c.taken_at_once) << c.what;
    if (c.taken_at_once) {
      EXPECT_EQ(w.record()->device_id, w.me.id.id) << c.what;
      EXPECT_EQ(w.folder(), std::vector<std::string>{"ml.json"}) << c.what;
      continue;
    }
    EXPECT_EQ(w.folder(), std::vector<std::string>{"ml.json"}) << c.what << ": the clock probe is gone again";
    w.me.wait(kLeaseTtlMs);
    EXPECT_TRUE(std::holds_alternative<HeldBy>(*w.me.acquire(w.root))) << c.what;
    w.me.wait(1);
    auto later = w.me.acquire(w.root);
    ASSERT_TRUE(later) << c.what;
    EXPECT_TRUE(std::holds_alternative<LeaseFile>(*later)) << c.what << ": unchanged for longer than the TTL";
  }
}

// Two live devices whose wall clocks lie an hour apart, either way round: the
// one that holds the lease keeps it through its heartbeats, the other never
// takes it, and after a release the other takes it and keeps it the same way.
TEST(MlLease, TwoLiveDevicesAnHourApartNeverBothHoldIt) {
  constexpr std::uint64_t kHour = 3'600'000;
  for (const bool other_ahead : {false, true}) {
    LeaseWorld w;
    if (other_ahead) w.other.clock->now += kHour;
    else w.other.clock->now -= kHour;
    Device* holder = &w.other;
    Device* waiter = &w.me;
    for (int turn = 0; turn < 2; ++turn) {
      auto held = holder->acquire(w.root);
      ASSERT_TRUE(held && std::holds_alternative<LeaseFile>(*held)) << other_ahead << " turn " << turn;
      for (int beat = 0; beat < 8; ++beat) {
        auto tried = waiter->acquire(w.root);
        ASSERT_TRUE(tried) << tried.error().display();
        EXPECT_TRUE(std::holds_alternative<HeldBy>(*tried)) << other_ahead << " turn " << turn << " beat " << beat;
        EXPECT_TRUE(*waiter->peek(w.root));
        for (Device* d : {holder, waiter}) {
          d->clock->now += 180'000;
          d->wait(180'000);
        }
        EXPECT_EQ(*renew_lease(std::get<LeaseFile>(*held)), false) << other_ahead << " turn " << turn << " beat " << beat;
      }
      EXPECT_EQ(*release_lease_file(std::get<LeaseFile>(*held)), false);
      std::swap(holder, waiter);
    }
  }
}

TEST(MlLease, OwnRecordsAreTakenOverAtOnceAndHugeValuesDoNotWrap) {
  struct Case {
    const char* what;
    bool own;
    std::uint64_t heartbeat_ms;
    std::uint64_t ttl_ms;
    std::uint64_t unchanged_ms;
    bool taken;
  };
  const std::uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {"our own fresh record, left by a crash", true, 1'700'000'000'000, kLeaseTtlMs, 0, true},
      {"a heartbeat at the top of the range", false, max, kLeaseTtlMs, kLeaseTtlMs, false},
      {"a huge ttl is held to ours", false, max - 5, max - 5, kLeaseTtlMs + 1, true},
      {"a shorter ttl is honoured", false, 1, 1000, 1001, true},
  };
  for (const auto& c : cases) {
    LeaseWorld w;
    const Uuid device = c.own ? w.me.id.id : w.other.id.id;
    fs::create_directories(lease_path(w.root).parent_path());
    testing::write_text(lease_path(w.root), LeaseRecord{Uuid::new_v4(), device, "x", 0, c.heartbeat_ms, c.ttl_ms}.to_json());
    ASSERT_TRUE(w.me.peek(w.root)) << c.what;  // first sighting
    w.me.wait(c.unchanged_ms);
    auto got = w.me.acquire(w.root);
    ASSERT_TRUE(got) << c.what << ": " << got.error().display();
    EXPECT_EQ(std::holds_alternative<LeaseFile>(*got), c.taken) << c.what;
  }
}

// What another computer may leave in the lease folder: a damaged or empty
// record, one far too large, a link out of the library, a FIFO. Each is a
// clear answer at once, never a hang or a file touched outside; the damaged
// ones (a link or a FIFO in the record's place too) are respected for the TTL
// and then replaced by a record of ours.
TEST(MlLease, BadLeaseFilesAreHandledAtOnce) {
  enum class Plant { garbage, empty, huge, folder_link, file_link, fifo };
  struct Case {
    const char* what;
    Plant plant;
    std::string error;  // empty: judged a damaged record
  };
  const Case cases[] = {
      {"garbage", Plant::garbage, ""},
      {"an empty file", Plant::empty, ""},
      {"a file of 1 MiB", Plant::huge, ""},
      {"leases folder is a link", Plant::folder_link, "path leaves the library root"},
      {"lease file is a link", Plant::file_link, ""},
      {"lease file is a FIFO", Plant::fifo, ""},
  };
  for (const auto& c : cases) {
    LeaseWorld w;
    const fs::path outside = w.dir / "outside";
    fs::create_directories(outside);
    const std::string theirs = LeaseRecord{Uuid::new_v4(), w.other.id.id, "laptop", 1, 1, kLeaseTtlMs}.to_json();
    testing::write_text(outside / "ml.json", theirs);
    const fs::path leases = lease_path(w.root).parent_path();
    if (c.plant == Plant::folder_link) {
      fs::create_directory_symlink(outside, leases);
    } else {
      fs::create_directories(leases);
      switch (c.plant) {
        case Plant::garbage: testing::write_text(lease_path(w.root), "{\"tok"); break;
        case Plant::empty: testing::write_text(lease_path(w.root), ""); break;
        case Plant::huge: testing::write_text(lease_path(w.root), std::string(1 << 20, '{')); break;
        case Plant::file_link: fs::create_symlink(outside / "ml.json", lease_path(w.root)); break;
        case Plant::fifo: ASSERT_EQ(::mkfifo(lease_path(w.root).c_str(), 0644), 0); break;
        case Plant::folder_link: break;
      }
    }
    testing::LogCapture log;
    auto acquired = w.me.acquire(w.root);
    auto peeked = w.me.peek(w.root);
    if (c.error.empty()) {
      ASSERT_TRUE(acquired) << c.what << ": " << acquired.error().display();
      EXPECT_EQ(std::get<HeldBy>(*acquired), (HeldBy{"", Uuid::nil()})) << c.what;
      ASSERT_TRUE(peeked) << c.what;
      EXPECT_EQ(**peeked, (HeldBy{"", Uuid::nil()})) << c.what;
      w.me.wait(kLeaseTtlMs - 1000);
      EXPECT_TRUE(std::holds_alternative<HeldBy>(*w.me.acquire(w.root))) << c.what << ": a slow writer keeps it";
      w.me.wait(2000);
      auto taken = w.me.acquire(w.root);
      ASSERT_TRUE(taken) << c.what;
      EXPECT_TRUE(std::holds_alternative<LeaseFile>(*taken)) << c.what;
      EXPECT_EQ(w.folder(), std::vector<std::string>{"ml.json"}) << c.what;
      ASSERT_TRUE(w.record()) << c.what;
      EXPECT_EQ(w.record()->device_id, w.me.id.id) << c.what;
      const bool odd = c.plant == Plant::file_link || c.plant == Plant::fifo;
      EXPECT_EQ(log.count("ml lease: the lease entry is not a regular file, replacing it"), odd ? 1 : 0) << c.what;
    } else {
      ASSERT_FALSE(acquired) << c.what;
      EXPECT_EQ(acquired.error().display(), c.error) << c.what;
      ASSERT_FALSE(peeked) << c.what;
      EXPECT_EQ(peeked.error().display(), c.error) << c.what;
    }
    EXPECT_EQ(testing::read_text(outside / "ml.json"), theirs) << c.what;
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(outside)) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << c.what << ": something was written outside";
  }
}

TEST(MlLease, NoHiddenFolderIsNotCreated) {
  LeaseWorld w;
  fs::remove_all(hidden_dir(w.root));
  auto r = w.me.acquire(w.root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().display(), "the library folder of " + lease_path(w.root).parent_path().string() + " is not there");
  EXPECT_FALSE(fs::exists(hidden_dir(w.root)));
}

// A write that fails half way (the disk full, a quota) must not leave a
// partial record behind: every device would take it for a live lease of
// nobody in particular for 10 minutes.
TEST(MlLease, APartlyWrittenLeaseIsRemoved) {
  LeaseWorld w;
  fs::create_directories(lease_path(w.root).parent_path());
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = 40;  // a record is longer: the write stops part way
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto acquired = w.me.acquire(w.root);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  ASSERT_FALSE(acquired);
  EXPECT_FALSE(fs::exists(lease_path(w.root))) << "the partial record stayed";
  auto again = w.other.acquire(w.root);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<LeaseFile>(*again));
}

// The lease state of one device, on a real library.
struct StateWorld {
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local", "desk");
  testing::FakeHost host{&device.context};
  testing::ManualLeaseTiming timing;
  std::shared_ptr<Library> lib;
  Device other{"laptop"};
  StateWorld() {
    auto made = library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(made) << made.error();
    lib = host.current;
    lib->ml_lease = std::make_shared<MlLeaseState>(timing.timing());
  }
  MlLease take(const CancelFlag& flag) {
    auto got = acquire_ml_lease(*lib, flag);
    EXPECT_TRUE(got) << got.error().display();
    return std::get<MlLease>(*got);
  }
  std::optional<LeaseRecord> record() {
    if (!fs::exists(lease_path(lib->root))) return std::nullopt;
    return LeaseRecord::parse(testing::read_text(lease_path(lib->root)));
  }
  std::size_t folder_entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(lease_path(lib->root).parent_path())) ++n;
    return n;
  }
  // One heartbeat, waited for.
  void beat() {
    const auto before = lib->ml_lease->beats_done();
    timing.beat->beat();
    ASSERT_TRUE(lib->ml_lease->wait_for_beats(before + 1, kLimit));
  }
};

TEST(MlLeaseState, JobsJoinOneLeaseAndTheLastToLeaveRemovesIt) {
  StateWorld w;
  auto first_flag = new_cancel_flag(), second_flag = new_cancel_flag();
  MlLease first = w.take(first_flag);
  const auto written = w.record();
  ASSERT_TRUE(written);
  const auto modified = fs::last_write_time(lease_path(w.lib->root));
  MlLease second = w.take(second_flag);
  EXPECT_EQ(second.token, first.token);
  EXPECT_NE(second.job, first.job);
  EXPECT_EQ(w.lib->ml_lease->jobs(), 2u);
  EXPECT_EQ(fs::last_write_time(lease_path(w.lib->root)), modified) << "joining touches no file";

  release_ml_lease(first);
  EXPECT_TRUE(w.record()) << "another job still holds it";
  release_ml_lease(first);  // twice: nothing more
  EXPECT_TRUE(w.record());
  release_ml_lease(second);
  EXPECT_FALSE(w.record());
  EXPECT_FALSE(w.lib->ml_lease->held());
  EXPECT_FALSE(compute::is_cancelled(first_flag) || compute::is_cancelled(second_flag));
}

TEST(MlLeaseState, TheHeartbeatRenewsAndALostLeaseCancelsEveryJob) {
  StateWorld w;
  testing::LogCapture log;
  auto a = new_cancel_flag(), b = new_cancel_flag();
  MlLease first = w.take(a);
  MlLease second = w.take(b);
  const auto acquired = *w.record();
  w.device.clock->now += 180'000;
  w.beat();
  auto renewed = w.record();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->token, acquired.token);
  EXPECT_EQ(renewed->acquired_ms, acquired.acquired_ms);
  EXPECT_EQ(renewed->heartbeat_ms, acquired.heartbeat_ms + 180'000);
  EXPECT_FALSE(compute::is_cancelled(a));

  // Another device took it over (our heartbeats stopped reaching the share).
  fs::remove(lease_path(w.lib->root));
  ASSERT_TRUE(w.other.acquire(w.lib->root));
  w.beat();
  EXPECT_TRUE(compute::is_cancelled(a) && compute::is_cancelled(b));
  EXPECT_FALSE(w.lib->ml_lease->held());
  EXPECT_EQ(log.count("ml lease: lost to another device, cancelling the running jobs"), 1);
  EXPECT_EQ(w.record()->device_id, w.other.id.id) << "the new holder's file is left alone";

  // A later job of this device takes a fresh lease (the other gave it back);
  // the jobs of the lost one change nothing of it when they leave.
  fs::remove(lease_path(w.lib->root));
  auto c = new_cancel_flag();
  MlLease third = w.take(c);
  release_ml_lease(first);
  release_ml_lease(second);
  ASSERT_TRUE(w.record());
  EXPECT_EQ(w.record()->token, third.token);
  release_ml_lease(third);
  EXPECT_FALSE(w.record());
  EXPECT_EQ(log.count("ml lease: releasing failed"), 0);
}

// A wall clock that holds the renewal in the middle: after it read its own
// token, before it writes the new record.
class HeldClock final : public Clock {
 public:
  explicit HeldClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now_ms() const override {
    std::unique_lock lock(mutex_);
    if (hold_) {
      inside_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    return now_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void wait_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::uint64_t now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool hold_ = false;
  mutable bool inside_ = false;
};

// The last job leaves while a renewal is under way: the renewal must not
// bring the released file back (nobody would remove it again).
TEST(MlLeaseState, AReleaseDuringARenewalLeavesNoFile) {
  StateWorld w;
  auto clock = std::make_shared<HeldClock>(w.device.clock->now.load());
  w.lib->clock = clock;
  MlLease job = w.take(new_cancel_flag());
  clock->hold();
  w.timing.beat->beat();
  clock->wait_inside();
  std::thread leaving([&] { release_ml_lease(job); });
  // The release has taken the lease out of the state; it may not touch the
  // file before the renewal is done.
  while (w.lib->ml_lease->held()) std::this_thread::yield();
  clock->let_go();
  leaving.join();
  ASSERT_TRUE(w.lib->ml_lease->wait_for_beats(1, kLimit));
  EXPECT_FALSE(fs::exists(lease_path(w.lib->root)));
  EXPECT_EQ(w.folder_entries(), 0u);
}

TEST(MlLeaseState, GivingBackAtASwitchCancelsTheJobsAndRemovesTheFile) {
  StateWorld w;
  auto flag = new_cancel_flag();
  MlLease job = w.take(flag);
  give_back_lease(*w.lib->ml_lease);
  EXPECT_TRUE(compute::is_cancelled(flag));
  EXPECT_FALSE(w.record());
  EXPECT_FALSE(w.lib->ml_lease->held());
  release_ml_lease(job);  // the job's own release afterwards changes nothing
  EXPECT_FALSE(w.record());
  // A job of the library let go (a pass still ending) takes no new lease.
  auto late = acquire_ml_lease(*w.lib, new_cancel_flag());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "io error at " + w.lib->root.string() + ": the library is no longer open here");
  EXPECT_FALSE(w.record());
}

TEST(MlLeaseState, AShareThatStopsAnsweringCancelsTheJobsButKeepsTheLease) {
  StateWorld w;
  auto flag = new_cancel_flag();
  MlLease job = w.take(flag);
  EXPECT_TRUE(confirm_share_or_cancel(*w.lib));
  EXPECT_FALSE(compute::is_cancelled(flag));
  fs::rename(w.lib->root / ".vornelic" / "library.json", w.dir / "library.json");
  EXPECT_FALSE(confirm_share_or_cancel(*w.lib));
  EXPECT_TRUE(compute::is_cancelled(flag));
  EXPECT_TRUE(job.lost_share());
  EXPECT_TRUE(w.lib->ml_lease->held());
  fs::rename(w.dir / "library.json", w.lib->root / ".vornelic" / "library.json");
  release_ml_lease(job);
  EXPECT_FALSE(w.record());
}

TEST(MlLeaseState, TheLeaseHolderIsAnotherDevicesName) {
  StateWorld w;
  struct Case {
    const char* what;
    std::string file;  // "" : none
    std::optional<std::string> holder;
  };
  const std::string live = LeaseRecord{Uuid::new_v4(), w.other.id.id, "laptop", 1, 1, kLeaseTtlMs}.to_json();
  const Case cases[] = {
      {"no lease", "", std::nullopt},
      {"another device's live lease", live, "laptop"},
      {"a damaged file", "{not json", ""},
  };
  for (const auto& c : cases) {
    fs::remove(lease_path(w.lib->root));
    if (!c.file.empty()) {
      fs::create_directories(lease_path(w.lib->root).parent_path());
      testing::write_text(lease_path(w.lib->root), c.file);
    }
    auto holder = ml::lease_holder(*w.lib);
    ASSERT_TRUE(holder) << c.what;
    EXPECT_EQ(*holder, c.holder) << c.what;
  }
  fs::remove(lease_path(w.lib->root));
  MlLease mine = w.take(new_cancel_flag());
  EXPECT_EQ(*ml::lease_holder(*w.lib), std::nullopt) << "our own lease";
  release_ml_lease(mine);
}

}  // namespace
}  // namespace vornelic::library::ml_job
