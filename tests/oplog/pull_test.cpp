#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/oplog/reader.h"
#include "core/library/share_link.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_poll.h"
#include "core/oplog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;

TEST(Reader, NextRunIsTheContiguousStretchAfterTheCursor) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::uint64_t cursor;
    std::vector<std::uint64_t> run;
    bool gap;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 3, {4, 5}, false},
      {{4, 5, 7}, 3, {4, 5}, true},
      {{5, 6}, 3, {}, true},  // 4 was pruned before this device read it
      {{1, 2}, 0, {1, 2}, false},
      {{1, 2, 3}, 3, {}, false},
      {{}, 0, {}, false},
      {{1, 1000000}, 0, {1}, true},  // a number far beyond the next
  };
  for (const auto& c : cases) {
    auto r = reader::next_segment_run(c.seqs, c.cursor);
    EXPECT_EQ(r.seqs, c.run) << c.cursor;
    EXPECT_EQ(r.gap, c.gap) << c.cursor;
  }
}

TEST(Reader, DeviceFoldersAreDirectoriesNamedByADeviceId) {
  testing::TempDir tmp;
  const fs::path sync = tmp / ".vornelic/sync";
  const Uuid lower = Uuid::new_v4(), upper = Uuid::new_v4(), linked = Uuid::new_v4(), file = Uuid::new_v4();
  std::string upper_name = upper.to_string();
  for (auto& ch : upper_name) ch = static_cast<char>(std::toupper(ch));
  fs::create_directories(sync / lower.to_string());
  testing::write_text(sync / lower.to_string() / writer::segment_name(1), "x\n");
  fs::create_directories(sync / ("{" + upper_name + "}"));
  fs::create_directories(sync / "snapshots");
  fs::create_directories(sync / "not-a-device");
  testing::write_text(sync / file.to_string(), "a file named like a device");
  fs::create_directories(tmp / "outside");
  testing::write_text(tmp / "outside" / writer::segment_name(1), "theirs\n");
  fs::create_directory_symlink(tmp / "outside", sync / linked.to_string());

  auto devices = reader::list_share_devices(tmp.path());
  ASSERT_TRUE(devices) << devices.error().display();
  std::map<Uuid, std::vector<std::uint64_t>> seen;
  for (const auto& d : *devices) seen[d.device] = d.seqs;
  EXPECT_EQ(seen, (std::map<Uuid, std::vector<std::uint64_t>>{{lower, {1}}, {upper, {}}}));
  EXPECT_TRUE(reader::list_share_devices(tmp / "nothing-here")->empty());
}

struct Pair {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  fs::path root = dir / "lib";
  SyncDevice a{dir / "a", root, "a"};
  SyncDevice b{dir / "b", root, "b"};
};

std::string setting_of(SyncDevice& d, const std::string& key) {
  auto v = d.library->settings.get(key);
  return v ? v->dump() : "none";
}

TEST(Pull, TheOtherDevicesSettingArrivesOnceAndTheCursorMoves) {
  Pair p;
  p.a.set_setting("theme", 7);
  p.a.flush();
  auto first = reader::pull(*p.b.library);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->segments, 1u);
  EXPECT_EQ(first->applied, 1u);
  EXPECT_EQ(setting_of(p.b, "theme"), "7");  // the in-memory settings were reloaded
  EXPECT_EQ(p.b.library->sync.remote_changes.load(), 1u);
  {
    auto conn = *p.b.library->pool->acquire();
    EXPECT_EQ(*store::cursor_of(*conn, p.a.library->op_device), 1u);
  }
  // Nothing new: nothing applied, the counter stays.
  auto again = reader::pull(*p.b.library);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segments, 0u);
  EXPECT_EQ(p.b.library->sync.remote_changes.load(), 1u);

  // Its own ops come back to the writer as already known.
  auto own = reader::pull(*p.a.library);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->superseded, 1u);
  EXPECT_EQ(own->applied, 0u);
  EXPECT_EQ(p.a.library->sync.remote_changes.load(), 0u);
}

// The clock of the reading device moves past every op it receives.
TEST(Pull, TheClockOfTheReaderMovesPastWhatItReceived) {
  Pair p;
  p.a.device.clock->now += 3'600'000;  // a's clock runs an hour ahead
  p.a.set_setting("k", 1);
  p.a.flush();
  ASSERT_TRUE(reader::pull(*p.b.library));
  auto conn = *p.b.library->pool->acquire();
  const Hlc clock = *store::load_clock(*conn, p.b.library->op_device);
  EXPECT_GE(clock.wall_ms, p.b.device.clock->now.load() + 3'600'000);
}

std::string op_line(const Uuid& device, std::uint64_t wall, const std::string& key) {
  Op op{Hlc{wall, 0, device}, EntityKey::setting(key), OpValue::setting(json::Value(1))};
  return *op.to_json();
}

// A peer's op stamped at the top of the clock's range would pin this device's
// clock there for good; it is refused and counted, while a peer a few hours
// ahead is still taken in, and this device's next change carries a sane stamp.
TEST(Pull, AnOpFarAheadOfTheClockIsRefusedAndTheClockStaysSane) {
  Pair p;
  const Uuid hostile = Uuid::new_v4();
  const fs::path dir = p.root / ".vornelic/sync" / hostile.to_string();
  fs::create_directories(dir);
  const std::uint64_t now = p.b.device.clock->now.load();
  auto line = [&](std::uint64_t wall, std::uint32_t counter, const std::string& key) {
    return *Op{Hlc{wall, counter, hostile}, EntityKey::setting(key), OpValue::setting(json::Value(1))}.to_json() + "\n";
  };
  testing::write_text(dir / writer::segment_name(1), line(kStoredWallMax, kCounterMax, "poison") +
                                                         line(now + kMaxClockLeadMs + 1, 0, "a-day-ahead") +
                                                         line(now + 3 * 3600 * 1000, 0, "hours-ahead") +
                                                         line(now - 3 * 3600 * 1000, 0, "hours-behind"));
  auto pulled = reader::pull(*p.b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(pulled->ahead_of_clock, 2u);
  EXPECT_EQ(pulled->applied, 2u);
  EXPECT_EQ(setting_of(p.b, "poison"), "none");
  EXPECT_EQ(setting_of(p.b, "a-day-ahead"), "none");
  EXPECT_EQ(setting_of(p.b, "hours-ahead"), "1");
  EXPECT_EQ(setting_of(p.b, "hours-behind"), "1");
  {
    EXPECT_EQ(p.b.library->sync.health.lock()->ahead_of_clock,
              (std::map<std::pair<Uuid, std::uint64_t>, std::uint64_t>{{{hostile, 1}, 2}}));
  }
  {
    auto conn = *p.b.library->pool->acquire();
    const Hlc clock = *store::load_clock(*conn, p.b.library->op_device);
    EXPECT_EQ(clock.wall_ms, now + 3 * 3600 * 1000);
  }
  // b's next changes reach a, and each beats the one before.
  p.b.set_setting("after", 1);
  p.b.set_setting("after", 2);
  p.b.flush();
  ASSERT_TRUE(reader::pull(*p.a.library));
  EXPECT_EQ(setting_of(p.a, "after"), "2");
  EXPECT_EQ(setting_of(p.a, "poison"), "none");
}

// Another device's setting is held to the bounds this device's own writes are:
// one past them is refused and counted, and its clock does not count either.
TEST(Pull, SettingsPastTheBoundsAreRefusedWhoeverMadeThem) {
  Pair p;
  const Uuid peer = Uuid::new_v4();
  const fs::path dir = p.root / ".vornelic/sync" / peer.to_string();
  fs::create_directories(dir);
  const std::uint64_t now = p.b.device.clock->now.load();
  // A string value prints as its text and two quotes.
  auto text_of_size = [](std::size_t n) { return json::Value(std::string(n - 2, 'v')); };
  struct Case {
    std::string key;
    json::Value value;
    bool kept;
  };
  const Case cases[] = {
      {"under", text_of_size(library::kSettingValueMaxBytes - 1), true},
      {"at", text_of_size(library::kSettingValueMaxBytes), true},
      {"over", text_of_size(library::kSettingValueMaxBytes + 1), false},
      {"huge", text_of_size(8 * 1024 * 1024), false},
      {std::string(library::kSettingKeyMaxBytes, 'k'), json::Value(1), true},
      {std::string(library::kSettingKeyMaxBytes + 1, 'k'), json::Value(1), false},
  };
  std::string lines;
  std::uint32_t counter = 0;
  for (const auto& c : cases)
    lines += *Op{Hlc{now, counter++, peer}, EntityKey::setting(c.key), OpValue::setting(c.value)}.to_json() + "\n";
  testing::write_text(dir / writer::segment_name(1), lines);
  auto pulled = reader::pull(*p.b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  // The 8 MiB one is a line longer than any op, dropped unread.
  EXPECT_EQ(pulled->refused_settings, 2u);
  EXPECT_EQ(pulled->undecodable_lines, 1u);
  EXPECT_EQ(pulled->applied, 3u);
  for (const auto& c : cases) {
    EXPECT_EQ(p.b.library->settings.get(c.key).has_value(), c.kept) << c.key.size();
    EXPECT_EQ(testing::query_int(*p.b.library->pool, "SELECT count(*) FROM sync_field_clock WHERE entity = ?1",
                                 {EntityKey::setting(c.key).format()}),
              c.kept ? 1 : 0)
        << c.key.size();
  }
}

// A peer's segment of one 63 MB JSON array between two honest ops: read under
// a limit on the address space in a child (this program again), the long line
// is dropped unparsed and the ops around it apply. Parsed, such an array took
// 25 times its size.
constexpr const char* kLimitedPullEnv = "VORNELIC_TEST_LIMITED_PULL";

std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  while (status >> key)
    if (key == "VmSize:" && status >> kb) return kb * 1024;
  return 0;
}

TEST(Pull, ChildPullingUnderAnAddressSpaceLimit) {
  const char* local = std::getenv(kLimitedPullEnv);
  if (!local) GTEST_SKIP() << "run by ALongLineCostsNoMoreMemoryThanTheBound";
  testing::ScopedEnv home{"HOME", (fs::path(local) / "home").c_str()};
  SyncDevice b{fs::path(local) / "b", fs::path(local) / "lib", "b"};
  // Room for the library's threads and a few segments' worth of ops, far below
  // what parsing the array takes.
  const rlimit limit{address_space_bytes() + (384u << 20), RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  auto pulled = reader::pull(*b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(pulled->undecodable_lines, 1u);
}

TEST(Pull, ALongLineCostsNoMoreMemoryThanTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address space limit";
#endif
  testing::TempDir tmp;
  testing::ScopedEnv home{"HOME", (tmp / "home").c_str()};
  const fs::path root = tmp / "lib";
  std::optional<SyncDevice> a(std::in_place, tmp / "a", root, "a");
  const std::uint64_t now = a->device.clock->now.load();
  a.reset();
  const Uuid peer = Uuid::new_v4();
  const fs::path dir = root / ".vornelic/sync" / peer.to_string();
  fs::create_directories(dir);
  auto setting = [&](const std::string& key, int value, std::uint32_t counter) {
    return *Op{Hlc{now, counter, peer}, EntityKey::setting(key), OpValue::setting(json::Value(value))}.to_json() + "\n";
  };
  {
    std::ofstream out(dir / writer::segment_name(1), std::ios::binary);
    out << setting("before", 1, 0) << '[';
    const std::string ones = [] {
      std::string s;
      for (int i = 0; i < 1 << 20; ++i) s += "1,";
      return s;
    }();
    for (int i = 0; i < 30; ++i) out << ones;  // 63 MB
    out << "1]\n" << setting("after", 2, 1);
  }
  ASSERT_GT(fs::file_size(dir / writer::segment_name(1)), 60'000'000u);
  ASSERT_LT(fs::file_size(dir / writer::segment_name(1)), writer::kSegmentMaxBytes);
  // A device joining in a child of its own.
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=Pull.ChildPullingUnderAnAddressSpaceLimit"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kLimitedPullEnv) + "=" + tmp.path().string());
  std::vector<char*> env;
  for (auto& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child pulling under the limit failed: " << status;
  SyncDevice again{tmp / "b", root, "b"};
  EXPECT_EQ(setting_of(again, "before"), "1");
  EXPECT_EQ(setting_of(again, "after"), "2");
}

TEST(Pull, BadInputIsSkippedOrRefusedAndThePullGoesOn) {
  Pair p;
  const fs::path sync = p.root / ".vornelic/sync";
  const Uuid peer = Uuid::new_v4(), linked = Uuid::new_v4();
  const fs::path peer_dir = sync / peer.to_string();
  fs::create_directories(peer_dir);
  const std::uint64_t t = 1'700'000'000'000;
  // 1: a good op and a truncated last line; 2: a 10 MB line, then a good op;
  // 3: invalid UTF-8, then a good op; then a number far beyond the next.
  std::string truncated = op_line(peer, t, "one");
  testing::write_text(peer_dir / writer::segment_name(1), op_line(peer, t, "p1") + "\n" + truncated.substr(0, 30));
  testing::write_text(peer_dir / writer::segment_name(2),
                      "{\"hlc\":\"" + std::string(10 * 1024 * 1024, 'x') + "\"}\n" + op_line(peer, t + 1, "p2") + "\n");
  testing::write_text(peer_dir / writer::segment_name(3), "{\"hlc\":\xff\xfe}\n" + op_line(peer, t + 2, "p3") + "\n");
  testing::write_text(peer_dir / writer::segment_name(1'000'000), op_line(peer, t + 3, "far") + "\n");

  // Entries at a device's next number that can never be read as that segment:
  // refused, reported, and stepped over, so the device's later segments apply.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> planted = {
      {"huge",
       [](const fs::path& p) {
         testing::write_text(p, "");
         fs::resize_file(p, writer::kSegmentMaxBytes + 1);  // sparse
       }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"spelling", [](const fs::path& p) {  // the number padded to 11 digits, nothing under 10
         testing::write_text(p.parent_path() / ("0" + p.filename().string()), "x\n");
       }},
  };
  std::vector<Uuid> stepped;
  for (const auto& [kind, plant] : planted) {
    const Uuid d = stepped.emplace_back(Uuid::new_v4());
    fs::create_directories(sync / d.to_string());
    plant(sync / d.to_string() / writer::segment_name(1));
    testing::write_text(sync / d.to_string() / writer::segment_name(2), op_line(d, t, "after-" + kind) + "\n");
  }
  // A folder that is not named by a device id, and a device folder that is a link.
  fs::create_directories(sync / "backup");
  testing::write_text(sync / "backup" / writer::segment_name(1), op_line(peer, t, "backup") + "\n");
  fs::create_directories(p.dir / "outside");
  testing::write_text(p.dir / "outside" / writer::segment_name(1), op_line(linked, t, "outside") + "\n");
  fs::create_directory_symlink(p.dir / "outside", sync / linked.to_string());

  testing::LogCapture log;
  auto pulled = reader::pull(*p.b.library);
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(pulled->segments, 3u + planted.size());
  EXPECT_EQ(pulled->applied, 3u + planted.size());
  EXPECT_EQ(pulled->undecodable_lines, 3u);
  EXPECT_EQ(pulled->refused_segments, planted.size());
  EXPECT_EQ(pulled->gaps, 1u);  // the peer's far number
  for (const char* key : {"p1", "p2", "p3"}) EXPECT_EQ(setting_of(p.b, key), "1") << key;
  for (const auto& [kind, plant] : planted) EXPECT_EQ(setting_of(p.b, "after-" + kind), "1") << kind;
  for (const char* key : {"far", "backup", "outside"}) EXPECT_EQ(setting_of(p.b, key), "none") << key;
  {
    auto health = p.b.library->sync.health.lock();
    EXPECT_EQ(health->undecodable_lines,
              (std::map<std::pair<Uuid, std::uint64_t>, std::uint64_t>{{{peer, 1}, 1}, {{peer, 2}, 1}, {{peer, 3}, 1}}));
    EXPECT_EQ(health->unreadable_segments.size(), planted.size());
    for (const auto& d : stepped) EXPECT_TRUE(health->unreadable_segments.contains({d, 1})) << d.to_string();
  }
  EXPECT_EQ(log.count("op log: a segment was refused"), static_cast<int>(planted.size()));
  EXPECT_EQ(log.count("op log: skipped lines this version cannot read"), 3);
  EXPECT_EQ(log.count("op log: waiting for a segment that is not visible yet"), 1);
  {
    auto conn = *p.b.library->pool->acquire();
    EXPECT_EQ(*store::cursor_of(*conn, peer), 3u);
    for (const auto& d : stepped) EXPECT_EQ(*store::cursor_of(*conn, d), 2u);
  }

  // A file this user cannot read may be granted later: its device waits there,
  // reported, and reads it once it can.
  if (::geteuid() != 0) {
    const Uuid locked = Uuid::new_v4();
    fs::create_directories(sync / locked.to_string());
    const fs::path f = sync / locked.to_string() / writer::segment_name(1);
    testing::write_text(f, op_line(locked, t, "locked") + "\n");
    ::chmod(f.c_str(), 0);
    auto r = reader::pull(*p.b.library);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->refused_segments, 1u);
    EXPECT_TRUE(p.b.library->sync.health.lock()->unreadable_segments.contains({locked, 1}));
    ::chmod(f.c_str(), 0600);
    r = reader::pull(*p.b.library);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(setting_of(p.b, "locked"), "1");
    EXPECT_FALSE(p.b.library->sync.health.lock()->unreadable_segments.contains({locked, 1}));
  }
}

TEST(Pull, AShareThatIsGoneFailsAsTheShareAndAppliesNothing) {
  Pair p;
  p.a.set_setting("k", 1);
  p.a.flush();
  fs::rename(p.root / ".vornelic/sync", p.dir / "away");
  fs::create_directory_symlink(p.dir / "away", p.root / ".vornelic/sync");
  auto r = reader::pull(*p.b.library);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::Io);
  EXPECT_EQ(setting_of(p.b, "k"), "none");
}

TEST(SharePoll, APollAppliesSendsWhatWaitedAndRecordsTheSync) {
  Pair p;
  p.a.set_setting("from-a", 1);
  p.a.flush();
  p.b.set_setting("from-b", 2);
  // b was offline: the answering poll drains b's outbox before it reads.
  {
    p.b.library->sync.link.lock()->link = library::share_link::Link::Offline;
  }
  share_poll::poll_once(*p.b.library);
  EXPECT_EQ(library::share_link::is_online(*p.b.library), library::share_link::Link::Online);
  EXPECT_EQ(setting_of(p.b, "from-a"), "1");
  EXPECT_EQ(store::outbox_stats(*p.b.library->pool)->count, 0u);
  EXPECT_EQ(p.b.library->sync.synced_at_ms.load(), p.b.device.clock->now.load());
  share_poll::poll_once(*p.a.library);
  EXPECT_EQ(setting_of(p.a, "from-b"), "2");

  // A folder that no longer holds this library does not answer: unanswered,
  // nothing read.
  fs::rename(p.root / ".vornelic", p.dir / "away");
  share_poll::poll_once(*p.a.library);
  EXPECT_EQ(library::share_link::is_online(*p.a.library), library::share_link::Link::Unanswered);
}

}  // namespace
}  // namespace vornelic::oplog
