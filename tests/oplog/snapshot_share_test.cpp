/*
 * Checks the snapshot files that devices leave on a share: their vector text, names, publishing,
 * listing and removal. A snapshot is a database and a vector file named by the same clock key, and
 * listings go by the vector. The filesystem tests each build a temporary share, fill it with
 * published pairs or raw files, then compare what the library returns with what is on disk.
 * Retention and clean-up are given a fixed time, so ages do not depend on when the tests run.
 */
#include "core/oplog/snapshot_share.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "core/oplog/segments.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using namespace snapshot_share;

// The ids differ only in their first digit, so kA sorts before kB; the order checks below rest on
// that.
const Uuid kA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kB = *Uuid::parse("21111111-2222-4333-8444-555555555555");
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

// Creates .vornelic but not the snapshots folder below it, so a test can start from a share that
// has never held a snapshot. publish_snapshot fails where .vornelic is missing.
struct Share {
  testing::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path snapshots() const { return dir / ".vornelic/sync/snapshots"; }
  Share() { fs::create_directories(dir / ".vornelic"); }
  void put(const std::string& name, const std::string& text = "x") {
    fs::create_directories(snapshots());
    testing::write_text(snapshots() / name, text);
  }
  void publish(const Hlc& key, std::int64_t version = 20, std::map<Uuid, std::uint64_t> devices = {}) {
    auto r = publish_snapshot(root(), key, "db", SnapshotVector{version, std::move(devices)});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    if (fs::exists(snapshots()))
      for (const auto& e : fs::directory_iterator(snapshots())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(SnapshotVector, WrittenPrettyWithDevicesInIdOrder) {
  EXPECT_EQ(encode_vector({20, {}}), "{\n  \"catalog_version\": 20,\n  \"devices\": {}\n}");
  // The devices are given with kB first and must come out with kA first: the order is the map's,
  // not the caller's.
  EXPECT_EQ(encode_vector({-3, {{kB, 7}, {kA, 42}}}),
            "{\n  \"catalog_version\": -3,\n  \"devices\": {\n    \"" + kA.to_string() + "\": 42,\n    \"" +
                kB.to_string() + "\": 7\n  }\n}");
  // UINT64_MAX would be rounded by a trip through double and does not fit a signed 64-bit integer,
  // so this pins exact unsigned counts.
  const SnapshotVector v{20, {{kA, 1}, {kB, UINT64_MAX}}};
  EXPECT_EQ(*decode_vector(encode_vector(v)), v);
}

TEST(SnapshotVector, DecodesByTheReadingRules) {
  const std::string a = kA.to_string();
  std::string upper_plain;
  // Drops the hyphens, leaving 32 digits. In the third case this form, the braced one and the urn
  // one all name kA, so the last value, 5, replaces 3 and 4.
  for (char c : a)
    if (c != '-') upper_plain += static_cast<char>(std::toupper(c));
  // An empty want means that decoding must fail. A repeated device takes its last value, but a
  // repeated catalog_version is refused even when both values agree.
  struct Case {
    std::string text;
    std::optional<SnapshotVector> want;
  } cases[] = {
      {"{\"devices\":{},\"catalog_version\":20}", SnapshotVector{20, {}}},
      {" \t\r\n{\"catalog_version\": 20, \"other\": [1, {\"x\": 2}], \"devices\": {}}\n ", SnapshotVector{20, {}}},
      {"{\"catalog_version\": 20, \"devices\": {\"" + upper_plain + "\": 3, \"{" + a + "}\": 4, \"urn:uuid:" + a +
           "\": 5}}",
       SnapshotVector{20, {{kA, 5}}}},
      {"{\"catalog_version\": 20, \"devices\": {\"" + a + "\": 1, \"" + a + "\": 2}}", SnapshotVector{20, {{kA, 2}}}},
      {"{\"catalog_version\": -9223372036854775808, \"devices\": {\"" + a + "\": 18446744073709551615}}",
       SnapshotVector{INT64_MIN, {{kA, UINT64_MAX}}}},
      {"{\"catalog_version\": 20}", std::nullopt},
      {"{\"devices\": {}}", std::nullopt},
      {"{\"catalog_version\": 20.0, \"devices\": {}}", std::nullopt},
      {"{\"catalog_version\": 2e1, \"devices\": {}}", std::nullopt},
      {"{\"catalog_version\": \"20\", \"devices\": {}}", std::nullopt},
      {"{\"catalog_version\": 9223372036854775808, \"devices\": {}}", std::nullopt},
      {"{\"catalog_version\": 20, \"devices\": {\"" + a + "\": -1}}", std::nullopt},
      {"{\"catalog_version\": 20, \"devices\": {\"" + a + "\": 18446744073709551616}}", std::nullopt},
      {"{\"catalog_version\": 20, \"devices\": {\"not-a-device\": 1}}", std::nullopt},
      {"{\"catalog_version\": 20, \"devices\": []}", std::nullopt},
      {"{\"catalog_version\": 20, \"devices\": {}} x", std::nullopt},
      {"{\"catalog_version\": 20, \"catalog_version\": 20, \"devices\": {}}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_vector(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(SnapshotListing, OnlyCanonicalVectorNamesInClockOrder) {
  Share s;
  EXPECT_TRUE(list_snapshot_keys(s.root())->empty());  // no folder at all
  EXPECT_TRUE(list_snapshots(s.root())->empty());
  // Published in the reverse of the expected order. Wall time decides first, so {99, 9} precedes
  // the 100s; then the counter, so {100, 1} precedes {100, 2}; the device id breaks the last tie,
  // kA before kB.
  const Hlc k1{100, 2, kB}, k2{100, 2, kA}, k3{100, 1, kB}, k4{99, 9, kB};
  for (const Hlc& k : {k1, k2, k3, k4}) s.publish(k);
  const std::string key = Hlc{5, 0, *Uuid::parse("abcdef01-2222-4333-8444-55555555555a")}.sort_key();
  std::string upper = key;
  for (std::size_t i = 32; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  s.put(Hlc{7, 0, kA}.sort_key() + ".sqlite");  // a database without its vector
  s.put(upper + ".vector.json");
  s.put(key.substr(1) + ".vector.json");                          // a 19-digit wall
  s.put(key.substr(0, 21) + "0" + key.substr(23) + ".vector.json");  // wrong padding
  s.put(key + "x.vector.json");
  s.put(".vector.json");
  s.put(key + ".VECTOR.JSON");
  s.put(key + ".vector.json.tmp-" + Uuid::new_v4().to_string());
  auto keys = list_snapshot_keys(s.root());
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<Hlc>{k4, k3, k2, k1}));
}

// The log capture is never reset, so its counts add up over the listings: 1 for the broken vector,
// then 1 + 2 once the oversized one joins it, then 3 + 5 with the directory, the FIFO and the
// link. Each listing warns again about every vector it leaves out.
TEST(SnapshotListing, UndecodableVectorsAreLeftOutAndAnUnlistableFolderFails) {
  Share s;
  const Hlc good{1, 0, kA}, bad{2, 0, kA};
  s.publish(good, 20, {{kB, 4}});
  s.put(vector_name(bad), "{\"catalog_version\": 20}");
  testing::LogCapture log;
  auto listed = list_snapshots(s.root());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, good);
  EXPECT_EQ((*listed)[0].vector, (SnapshotVector{20, {{kB, 4}}}));
  EXPECT_EQ(log.count("op log: a snapshot's vector could not be decoded"), 1);
  EXPECT_FALSE(read_vector(s.root(), Hlc{3, 0, kA}).value());  // missing: none, no error

  // A vector too large to be one is left out the same way, with its warning.
  const Hlc huge{3, 1, kB};
  s.put(vector_name(huge), std::string(kVectorMaxBytes + 1, ' '));
  listed = list_snapshots(s.root());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, good);
  EXPECT_EQ(log.count("op log: a snapshot's vector could not be decoded"), 3);

  // An entry of another kind under a vector's name is no vector either: left
  // out with the warning (a FIFO as the newest one stopped every listing).
  fs::create_directory(s.snapshots() / vector_name(Hlc{4, 0, kB}));
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // a plain open would hang here and an unbounded read would not finish on the link below.
  ASSERT_EQ(::mkfifo((s.snapshots() / vector_name(Hlc{5, 0, kB})).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", s.snapshots() / vector_name(Hlc{6, 0, kB}));
  listed = list_snapshots(s.root());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, good);
  EXPECT_EQ(log.count("op log: a snapshot's vector could not be decoded"), 8);

  // A snapshots folder that cannot be listed is the share failing.
  fs::remove_all(s.snapshots());
  // The link's target is itself a folder that can be listed, so the expected failure shows that a
  // link in the folder's place is not accepted.
  fs::create_symlink("/", s.snapshots());
  EXPECT_FALSE(list_snapshots(s.root()));
}

TEST(SnapshotPublish, DatabaseFirstAndNeverOverAnExistingFile) {
  Share s;
  const Hlc key{42, 7, kA};
  s.publish(key, 20, {{kB, 3}});
  EXPECT_EQ(testing::read_text(s.snapshots() / (key.sort_key() + ".sqlite")), "db");
  EXPECT_EQ(*read_vector(s.root(), key).value(), (SnapshotVector{20, {{kB, 3}}}));

  const Hlc taken{43, 0, kA};
  s.put(database_name(taken), "theirs");
  // The database name is taken, so the call fails and must leave no vector behind: one would make
  // the other file look like a complete snapshot under this key.
  EXPECT_FALSE(publish_snapshot(s.root(), taken, "db", {20, {}}));
  EXPECT_EQ(testing::read_text(s.snapshots() / database_name(taken)), "theirs");
  EXPECT_FALSE(fs::exists(s.snapshots() / vector_name(taken)));

  testing::TempDir unmounted;  // no .vornelic: nothing is created
  EXPECT_FALSE(publish_snapshot(unmounted.path(), key, "db", {20, {}}));
  EXPECT_FALSE(fs::exists(unmounted / ".vornelic"));
}

// Together the cases describe the rule. The three newest entries stay whatever their version; of
// the rest, only entries of the given version, 20, can stay: the oldest within the age limit and
// the newest past it. With ages of 1 to 5 days, days 1 to 3 stay as the newest, day 5 as the
// oldest young one, and day 4 goes.
TEST(SnapshotRetention, ChoosesByAgeVersionAndCount) {
  auto at = [](std::uint64_t age_ms) { return Hlc{kNow - age_ms, 0, kA}; };
  const std::uint64_t month = kRetentionAgeMs;
  // The removed keys are compared in order, newest first, even where the entries are not given
  // sorted. An entry without a version can stay only among the newest three.
  struct Case {
    const char* what;
    std::vector<RetentionEntry> entries;
    std::vector<Hlc> removed;
  } cases[] = {
      {"three of any kind stay", {{at(5 * month), std::nullopt}, {at(4 * month), 19}, {at(3 * month), 20}}, {}},
      {"five young: the fourth newest goes",
       {{at(1 * kDay), 20}, {at(2 * kDay), 20}, {at(3 * kDay), 20}, {at(4 * kDay), 20}, {at(5 * kDay), 20}},
       {at(4 * kDay)}},
      {"two old: the newer old one and the oldest young one stay",
       {{at(1 * kDay), 20}, {at(2 * kDay), 20}, {at(3 * kDay), 20}, {at(month + 1), 20}, {at(month + 2), 20}},
       {at(month + 2)}},
      {"exactly thirty days is within",
       {{at(1), 20}, {at(2), 20}, {at(3), 20}, {at(month), 20}, {at(month + 5), 20}},
       {}},
      {"another version is never a keeper",
       {{at(1), 20}, {at(2), 20}, {at(3), 20}, {at(month + 1), 19}, {at(month + 2), 20}, {at(4), std::nullopt}},
       {at(4), at(month + 1)}},
      {"a future key counts as new",
       {{Hlc{kNow + kDay, 0, kA}, 20}, {at(1), 20}, {at(2), 20}, {at(3), 20}, {at(4), 20}},
       {at(3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshots_to_remove(c.entries, 20, kNow), c.removed) << c.what;
}

TEST(SnapshotCleanUp, RemovesOnlyThisDevicesOldFilesStraysAndTemporaries) {
  Share s;
  EXPECT_EQ(remove_old_snapshots(s.root(), kA, 20, kNow)->removed, 0u);  // no folder
  std::vector<Hlc> own;
  for (int i = 1; i <= 5; ++i) {
    own.push_back(Hlc{kNow - static_cast<std::uint64_t>(i) * kDay, 0, kA});
    s.publish(own.back());
  }
  // Under the retention rule the two oldest of these would go if they were this device's; all six
  // must survive a run made for kA.
  for (int i = 1; i <= 6; ++i) s.publish(Hlc{kNow - static_cast<std::uint64_t>(i) * 100 * kDay, 0, kB});
  const Hlc own_stray{kNow - 9 * kDay, 0, kA}, their_stray{kNow - 9 * kDay, 0, kB};
  s.put(database_name(own_stray));
  s.put(database_name(their_stray));
  const std::string old_tmp = database_name(Hlc{kNow - kDay, 1, kA}) + ".tmp-" + Uuid::new_v4().to_string();
  const std::string old_vector_tmp = vector_name(Hlc{kNow - kDay, 2, kA}) + ".tmp-" + Uuid::new_v4().to_string();
  const std::string fresh_tmp = database_name(Hlc{kNow, 1, kA}) + ".tmp-" + Uuid::new_v4().to_string();
  const std::string their_tmp = database_name(Hlc{kNow - kDay, 1, kB}) + ".tmp-" + Uuid::new_v4().to_string();
  for (const auto& name : {old_tmp, old_vector_tmp, fresh_tmp, their_tmp}) s.put(name);
  // Files just written carry the system's time, while the clean-up is told that it is kNow, so
  // modification times are set by hand. kNow is in milliseconds and utime takes seconds, hence the
  // division. The other device's temporary is aged as well, so only its name can save it.
  const auto two_days_ago = static_cast<time_t>((kNow - 2 * kDay) / 1000);
  for (const auto& name : {old_tmp, old_vector_tmp, their_tmp}) {
    struct utimbuf t {two_days_ago, two_days_ago};
    ASSERT_EQ(::utime((s.snapshots() / name).c_str(), &t), 0);
  }
  struct utimbuf now_t {static_cast<time_t>(kNow / 1000), static_cast<time_t>(kNow / 1000)};
  ASSERT_EQ(::utime((s.snapshots() / fresh_tmp).c_str(), &now_t), 0);

  auto before = s.names();
  auto done = remove_old_snapshots(s.root(), kA, 20, kNow);
  ASSERT_TRUE(done) << done.error().display();
  // This counts snapshots, not files: own[3], four days old, accounts for two of the five names in
  // gone, and one stray and two temporaries make up the rest.
  EXPECT_EQ(done->removed, 1u);
  EXPECT_EQ(done->strays, 1u);
  EXPECT_EQ(done->temporaries, 2u);
  auto after = s.names();
  std::set<std::string> gone;
  for (const auto& n : before)
    if (!after.contains(n)) gone.insert(n);
  EXPECT_EQ(gone, (std::set<std::string>{vector_name(own[3]), database_name(own[3]), database_name(own_stray), old_tmp,
                                         old_vector_tmp}));
}

}  // namespace
}  // namespace vornelic::oplog
