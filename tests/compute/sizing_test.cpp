#include "core/compute/sizing.h"

#include <gtest/gtest.h>

namespace vornelic::compute {
namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

TEST(PoolSizing, Table) {
  struct Case {
    std::size_t cores;
    std::uint64_t memory;
    PerformanceMode mode;
    std::size_t fg, bg, fg_inference, bg_inference;
    bool flags;
  };
  const Case cases[] = {
      {1, 4 * kGiB, PerformanceMode::auto_, 1, 1, 1, 1, false},
      {4, 8 * kGiB, PerformanceMode::auto_, 2, 1, 2, 1, false},
      {8, 16 * kGiB, PerformanceMode::auto_, 6, 1, 4, 1, false},
      {8, 32 * kGiB, PerformanceMode::full, 8, 2, 4, 4, true},
      {9, 12 * kGiB, PerformanceMode::auto_, 9, 2, 4, 4, true},
      {12, 8 * kGiB, PerformanceMode::auto_, 10, 2, 4, 1, false},
      {12, 16 * kGiB, PerformanceMode::auto_, 12, 3, 6, 4, true},
      {12, 16 * kGiB, PerformanceMode::light, 10, 2, 4, 1, false},
      {16, 12 * kGiB - 1, PerformanceMode::auto_, 14, 2, 4, 1, false},
      {16, 32 * kGiB, PerformanceMode::auto_, 16, 4, 8, 4, true},
      {32, 64 * kGiB, PerformanceMode::auto_, 32, 8, 8, 4, true},
      {2, 0, PerformanceMode::full, 2, 1, 2, 2, true},
      // Below 4 cores the light profile gives 1 everywhere.
      {3, 64 * kGiB, PerformanceMode::light, 1, 1, 1, 1, false},
      {2, 64 * kGiB, PerformanceMode::light, 1, 1, 1, 1, false},
      // At most 2 background threads in the light profile, whatever the machine.
      {64, 256 * kGiB, PerformanceMode::light, 62, 2, 4, 1, false},
      // An unknown core count must still give working pools.
      {0, 0, PerformanceMode::full, 1, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cores << " cores, " << c.memory << " bytes, mode "
                                      << static_cast<int>(c.mode));
    const PoolSizes sizes = pool_sizes(c.cores, c.memory, c.mode);
    EXPECT_EQ(sizes.foreground_threads, c.fg);
    EXPECT_EQ(sizes.background_threads, c.bg);
    EXPECT_EQ(sizes.foreground_inference_threads, c.fg_inference);
    EXPECT_EQ(sizes.background_inference_threads, c.bg_inference);
    EXPECT_EQ(sizes.parallel_background_passes, c.flags);
    EXPECT_EQ(sizes.ignore_ui_activity, c.flags);
  }
}

TEST(PoolSizing, MachineProbes) {
  // Whatever the machine, the figures are usable: at least one core, and the
  // memory a Linux system always reports.
  EXPECT_GE(available_cores(), 1u);
  EXPECT_GT(probe_machine(), 0u);
}

}  // namespace
}  // namespace vornelic::compute
