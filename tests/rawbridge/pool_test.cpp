// The bridge's own worker pool, seen from the host: its size, its thread
// names and decoding while the pool is replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/rawbridge/bridge_under_test.h"
#include "tests/support/dng_writer.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

std::set<std::string> bridge_thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("vornelic-raw-")) names.insert(name);
  }
  return names;
}

TEST(RawbridgePool, DecodesWithoutAnyPool) {
  // Holds whether or not another test in this process set a limit before.
  const DecodeOutcome decoded = bridge_decode(make_cfa_dng({.width = 32, .height = 32}));
  EXPECT_EQ(decoded.code, 0) << decoded.message;
}

TEST(RawbridgePool, LimitNamesItsThreadsAndZeroCountsAsOne) {
  const auto& b = BridgeUnderTest::get();
  ASSERT_EQ(b.set_thread_limit(3), 0);
  ASSERT_EQ(b.set_thread_limit(3), 0);  // same count: the pool stays
  EXPECT_EQ(bridge_thread_names(),
            (std::set<std::string>{"vornelic-raw-0", "vornelic-raw-1", "vornelic-raw-2"}));
  ASSERT_EQ(b.set_thread_limit(0), 0);
  // The old pool's threads are joined once nothing uses them: here at once. A
  // joined thread's /proc entry can outlive the join by a moment, so the names
  // are read until they settle.
  const std::set<std::string> one{"vornelic-raw-0"};
  wait_until(std::chrono::seconds(5), [&] { return bridge_thread_names() == one; });
  EXPECT_EQ(bridge_thread_names(), one);
  ASSERT_EQ(b.set_thread_limit(1), 0);
  EXPECT_EQ(bridge_thread_names(), (std::set<std::string>{"vornelic-raw-0"}));
}

// Many host threads decode while another keeps resizing the pool: every call
// returns its own correct image, and none is lost in a replaced pool.
TEST(RawbridgePool, DecodesCorrectlyWhileThePoolIsReplaced) {
  const auto& b = BridgeUnderTest::get();
  ASSERT_EQ(b.set_thread_limit(1), 0);
  const DngParams sizes[] = {{.width = 40, .height = 30}, {.width = 64, .height = 48},
                           {.width = 30, .height = 40}, {.width = 52, .height = 52}};
  std::vector<std::vector<uint8_t>> files;
  for (const auto& s : sizes) files.push_back(make_cfa_dng(s));

  std::atomic<bool> stop{false};
  std::thread resizer([&] {
    for (uint32_t n = 0; !stop.load(); n = (n + 1) % 4) {
      b.set_thread_limit(n + 1);
      std::this_thread::yield();
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const size_t k = static_cast<size_t>(t + i) % files.size();
        const DecodeOutcome d = bridge_decode(files[k]);
        if (d.code != 0 || d.width != sizes[k].width || d.height != sizes[k].height ||
            d.rgba.size() != size_t{d.width} * d.height * 4) {
          ++wrong;
        }
        if (bridge_preview(files[k]).code != -1) ++wrong;  // no preview in these
      }
    });
  }
  for (auto& h : hosts) h.join();
  stop = true;
  resizer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vornelic::testing
