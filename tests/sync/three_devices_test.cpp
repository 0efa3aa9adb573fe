// Three devices, each a process of its own with its own local data folder and
// catalog, share one library folder. Each runs the real sync loop and makes
// random decisions of every kind through the calls the commands use (imports
// of small generated files, favourites, trash and restore, settings, album
// ops); their clocks are skewed, one jumps ahead while its share is away, the
// share goes away and comes back for one device at a time, devices are killed
// with SIGKILL at random points and started again (offline when their share is
// away then), and segments every device has read are pruned; at the end every
// folder is pruned to its newest segment and a fourth device joins, which can
// only start from a snapshot. Once the devices are quiet, every catalog's
// replicated rows are identical and every decision a call reported as done is
// in force or was overtaken by a later one.
//
// VORNELIC_CONVERGENCE_LONG=<rounds> runs that many extra seeds with longer runs.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include "tests/sync/world.h"

namespace vornelic::testing {
namespace {

void converge(const Params& p) {
  World w(p.seed);
  ASSERT_EQ(w.run_alone(w.run_of(w.devices()[0], "create", 0)), 0);
  w.decide(p.decisions, true);
  EXPECT_GE(w.kills(), 3);
  EXPECT_GE(w.outages(), 3);
  // A device started while its share was away had the open's passes run once
  // the share came back.
  std::string outputs;
  for (const auto& d : w.devices()) outputs += w.output_of(d);
  EXPECT_NE(outputs.find("opened offline; the open's passes ran 1 time(s)"), std::string::npos) << outputs;
  // Everyone reads everything, then what all have read leaves the share.
  w.settle(2);
  EXPECT_GT(w.prune_read_segments(), 0u);
  w.decide(p.decisions / 2, false);
  // A day later (a device publishes one snapshot a day), everyone settles;
  // then everything but each folder's newest segment leaves the share, and a
  // fourth device joining now can only start from a snapshot.
  for (auto& d : w.devices()) d.skew_ms += 25 * 3'600'000ll;
  w.settle(3);
  w.prune_all_segments();
  w.add_device("d3", 25 * 3'600'000ll);
  w.run_alone(w.run_of(w.devices().back(), "settle", 0, w.dump_of(w.devices().back())));

  std::vector<std::vector<std::string>> dumps;
  for (const auto& d : w.devices()) dumps.push_back(lines_of(w.dump_of(d)));
  ASSERT_FALSE(dumps[0].empty());
  for (std::size_t k = 1; k < dumps.size(); ++k)
    EXPECT_EQ(difference(dumps[0], dumps[k]), "") << "d0 against " << w.devices()[k].name;

  // No decision reported as done is missing: its field clock was reached or passed.
  auto kinds = decisions_in_force(w, dumps[0]);
  for (const char* field : kDecisionFields) EXPECT_GT(kinds[field], 0) << "no decision of the kind " << field;
  // Every import reached every catalog as an asset.
  std::set<std::string> assets;
  for (const auto& r : dumps[0])
    if (r.starts_with("assets: ")) assets.insert("asset:" + r.substr(8, 64));
  for (const auto& d : w.devices()) {
    for (const auto& line : lines_of(d.log)) {
      if (line.find("\tfile_added\t") == std::string::npos) continue;
      EXPECT_TRUE(assets.contains(line.substr(0, line.find('\t')))) << d.name << " imported " << line;
    }
  }
}

// Every device wants to analyse the library: the one that took the lease
// works, the others are told who, and a holder killed outright still keeps the
// others out (its record is fresh for them).
TEST(ThreeDevicesLease, OnlyOneDeviceAnalysesAndTheOthersSeeWho) {
  World w(7);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  auto holder = w.spawn(w.run_of(devices[0], "analyse", 1));
  ASSERT_TRUE(wait_until(60s, [&] {
    return w.output_of(devices[0]).find("analysing") != std::string::npos || holder->poll() != -1;
  }));
  ASSERT_EQ(holder->poll(), -1) << w.output_of(devices[0]);
  for (std::size_t k : {1u, 2u}) {
    ASSERT_EQ(w.run_alone(w.run_of(devices[k], "analyse", 0)), 0);
    EXPECT_NE(w.output_of(devices[k]).find("held by d0"), std::string::npos) << w.output_of(devices[k]);
    EXPECT_EQ(w.output_of(devices[k]).find("analysing"), std::string::npos) << w.output_of(devices[k]);
  }
  holder->kill();
  ASSERT_EQ(w.run_alone(w.run_of(devices[1], "analyse", 0)), 0);
  const std::string out = w.output_of(devices[1]);
  EXPECT_EQ(out.find("analysing"), std::string::npos) << out;
}

// Photos without EXIF: the importing device dates them, a second device finds
// the placed files by its own scan before their ops arrive, a third learns of
// them only through the ops. Every catalog ends with the same capture times:
// a file's own time within the days of its folder, else noon of the first.
TEST(ThreeDevicesDates, FilesWithoutExifEndWithOneCaptureTimeOnEveryDevice) {
  World w(11);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "dates", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[1], "settle", 0)), 0);
  const std::string placed = "SELECT original_path, capture_time FROM assets ORDER BY original_path";
  std::vector<std::string> want;
  for (const UndatedFile& f : kUndatedFiles) want.push_back(std::string(f.placed) + "|" + std::to_string(f.capture_ms));
  std::sort(want.begin(), want.end());
  // d1 found every file before any op of them was on the share.
  EXPECT_EQ(w.catalog_rows(devices[1], "SELECT COUNT(*) FROM assets"), std::vector<std::string>{std::to_string(std::size(kUndatedFiles))});
  EXPECT_EQ(w.catalog_rows(devices[1], "SELECT COUNT(*) FROM sync_field_clock WHERE field = 'file_added'"),
            std::vector<std::string>{"0"});

  w.settle(2);
  const auto importer = w.catalog_rows(devices[0], placed);
  EXPECT_EQ(importer, want);
  for (std::size_t k : {1u, 2u}) {
    EXPECT_EQ(w.catalog_rows(devices[k], placed), importer) << devices[k].name << " against d0";
    EXPECT_EQ(w.catalog_rows(devices[k], "SELECT COUNT(*) FROM sync_added_paths"), std::vector<std::string>{"0"});
  }
}

class ThreeDevices : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ThreeDevices, RandomDecisionsKillsAndOutagesEndInTheSameCatalog) { converge({GetParam(), 60}); }

INSTANTIATE_TEST_SUITE_P(Seeds, ThreeDevices, ::testing::Values(1u, 2u, 3u));

TEST(ThreeDevicesLong, ManySeedsWithLongRuns) {
  const char* rounds = std::getenv("VORNELIC_CONVERGENCE_LONG");
  if (!rounds) GTEST_SKIP() << "set VORNELIC_CONVERGENCE_LONG=<rounds> for the long run";
  for (int r = 0; r < std::atoi(rounds); ++r) {
    SCOPED_TRACE("seed " + std::to_string(1000 + r));
    converge({static_cast<std::uint64_t>(1000 + r), 400});
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vornelic::testing
