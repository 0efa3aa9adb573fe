// The stored progress record of the face pass: its JSON form, what reads as the
// default, and the repair of a record a pass left behind.
#include <gtest/gtest.h>

#include "core/faces/processing_status.h"
#include "tests/support/library_world.h"

namespace vornelic::faces {
namespace {

// An idle phase is written without done and total, while a missing last run is still written, as
// null. Reading the idle record back must give an equal value.
TEST(ProcessingStatus, JsonForm) {
  FaceProcessingStatus s{ProcessingPhase::scanning(120, 480), std::nullopt};
  EXPECT_EQ(json::to_compact(s.to_json()),
            R"({"phase":{"phase":"scanning","done":120,"total":480},"last_run_unix_ms":null})");
  s = {ProcessingPhase::idle(), 1700000000123};
  EXPECT_EQ(json::to_compact(s.to_json()), R"({"phase":{"phase":"idle"},"last_run_unix_ms":1700000000123})");
  EXPECT_EQ(FaceProcessingStatus::from_json(s.to_json()), s);
}

TEST(ProcessingStatus, MalformedRecordsReadAsTheDefault) {
  // Each text is valid JSON, so the strict parse passes and the refusal has to come from
  // from_json. The large numbers sit one past a limit: 4294967296 is 2^32, and 9223372036854775808
  // is 2^63.
  const char* bad[] = {
      R"({"phase":"idle","last_run_unix_ms":null})",
      R"({"phase":{"phase":"scanning","done":4294967296,"total":5}})",
      R"({"phase":{"phase":"scanning","done":-1,"total":5}})",
      R"({"phase":{"phase":"scanning","done":1}})",
      R"({"phase":{"phase":"sleeping"}})",
      R"({"phase":{"phase":"idle"},"last_run_unix_ms":1.5})",
      R"({"phase":{"phase":"idle"},"last_run_unix_ms":9223372036854775808})",
      R"({"last_run_unix_ms":5})",
      R"([1])",
  };
  for (const char* text : bad) {
    auto v = json::parse_strict(text);
    ASSERT_TRUE(v) << text;
    EXPECT_FALSE(FaceProcessingStatus::from_json(*v)) << text;
  }
  // Unknown keys x and y are ignored, a record without last_run_unix_ms is accepted, and
  // 4294967295 (2^32 - 1) is the largest total that still fits.
  auto ok = json::parse_strict(R"({"phase":{"phase":"clustering","done":0,"total":4294967295,"x":1},"y":2})");
  ASSERT_TRUE(FaceProcessingStatus::from_json(*ok));
  EXPECT_EQ(FaceProcessingStatus::from_json(*ok)->phase.total, 4294967295u);
}

TEST(ProcessingStatus, StaleScanningIsStoredBackAsIdle) {
  testing::LibraryWorld world;
  auto& lib = *world.lib;
  EXPECT_EQ(load_processing_status(lib), FaceProcessingStatus{});
  ASSERT_TRUE(store_processing_record(lib, {ProcessingPhase::scanning(10, 50), 77}));
  // While a scan runs the record is live.
  EXPECT_EQ(processing_status(lib, true)->phase, ProcessingPhase::scanning(10, 50));
  // With false for the running scan, the scanning phase is stale: it comes back as idle and the
  // last run time 77 is kept. The load below proves that the repair was also stored.
  const auto repaired = processing_status(lib, false);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, (FaceProcessingStatus{ProcessingPhase::idle(), 77}));
  EXPECT_EQ(load_processing_status(lib), *repaired);
  // This call passes a phase only, so the last run time already in the record must survive it.
  ASSERT_TRUE(store_processing_status(lib, ProcessingPhase::scanning(1, 2)));
  EXPECT_EQ(load_processing_status(lib).last_run_unix_ms, 77);
}

}  // namespace
}  // namespace vornelic::faces
