/*
 * Checks settings kept as one JSON file in a folder: read() loads them, get() answers from the
 * loaded object, and set() changes a key and rewrites the file. The tests compare the file's exact
 * text, so key order and indentation are part of what they fix. Each case has its own temporary
 * folder.
 */
#include "core/library/device_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library {
namespace {

using testing::TempDir;

TEST(DeviceSettings, MalformedFilesReadAsEmpty) {
  // In turn: an empty file, an object cut short, an array instead of an object, text after the
  // object, and bytes that are not UTF-8.
  for (const char* text : {"", "{\"a\":", "[1]", "{} x", "\xff\xfe"}) {
    TempDir tmp;
    testing::write_text(tmp / "device_settings.json", text);
    auto s = DeviceSettings::read(tmp.path());
    EXPECT_FALSE(s.get("a")) << text;
    // The first write replaces the unreadable text whole, so only the new key is left.
    ASSERT_TRUE(s.set("k", 1));
    EXPECT_EQ(testing::read_text(tmp / "device_settings.json"), "{\n  \"k\": 1\n}");
  }
}

TEST(DeviceSettings, WritesKeysInOrderWithTwoSpaceIndent) {
  TempDir tmp;
  testing::write_text(tmp / "device_settings.json",
                      R"({"thumb_cache.capacity_bytes": 1, "thumb_cache.capacity_bytes": 5000000000})");
  auto s = DeviceSettings::read(tmp.path());
  // Of a repeated key the last value counts, here one too large for 32 bits.
  EXPECT_EQ(s.get("thumb_cache.capacity_bytes"), json::Value(5000000000ull));
  ASSERT_TRUE(s.set("sync.synced_at_ms", 7));
  ASSERT_TRUE(s.set("network_root", "/mnt/photos"));
  ASSERT_TRUE(s.set("faces_processing", json::Value::parse(R"({"phase":"idle","n":[]})")));
  // The keys were set in another order; sorting applies to the nested object too, where n comes
  // before phase.
  EXPECT_EQ(testing::read_text(tmp / "device_settings.json"),
            "{\n  \"faces_processing\": {\n    \"n\": [],\n    \"phase\": \"idle\"\n  },\n"
            "  \"network_root\": \"/mnt/photos\",\n  \"sync.synced_at_ms\": 7,\n"
            "  \"thumb_cache.capacity_bytes\": 5000000000\n}");
  EXPECT_EQ(DeviceSettings::read(tmp.path()).get("network_root"), json::Value("/mnt/photos"));
}

TEST(DeviceSettings, AFailedWriteKeepsTheOldValue) {
  TempDir tmp;
  auto s = DeviceSettings::read(tmp.path());
  ASSERT_TRUE(s.set("k", 1));
  // While the hook is in place, the write step fails as on a full disk and the other steps go on
  // as usual. The optional lets the test remove it before the checks.
  std::optional<util::atomic_file::ScopedStepHook> full(std::in_place, [](util::atomic_file::Step step, int,
                                                                          const std::string&) -> std::optional<IoError> {
    if (step == util::atomic_file::Step::write) return IoError::from_errno(ENOSPC);
    return std::nullopt;
  });
  auto r = s.set("k", 2);
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path().parent_path(), tmp.path());
  EXPECT_TRUE(r.error().path().filename().string().starts_with("device_settings.json.tmp-")) << r.error().display();
  // The value in memory must match the file after a failure, so neither may show the 2.
  EXPECT_EQ(s.get("k"), json::Value(1));
  EXPECT_EQ(testing::read_text(tmp / "device_settings.json"), "{\n  \"k\": 1\n}");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  // The temporary file named in the error must be gone as well.
  EXPECT_EQ(left, std::vector<std::string>{"device_settings.json"});
}

}  // namespace
}  // namespace vornelic::library
