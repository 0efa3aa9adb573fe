#include "core/util/guarded.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vornelic::util {
namespace {

// Read-modify-write steps through both ways in, from several threads: none is lost
// only if each holds the one lock for the whole step.
TEST(Guarded, EveryWayInHoldsTheLockForTheWholeStep) {
  struct Tally {
    long value = 0;
    long steps = 0;
  };
  Guarded<Tally> tally;
  constexpr int kThreads = 8, kSteps = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        if ((i + t) % 2 == 0) {
          auto held = tally.lock();
          const long seen = held->value;
          held->value = seen + 2;
          ++held->steps;
        } else {
          tally.with([](Tally& x) {
            const long seen = x.value;
            x.value = seen + 2;
            ++x.steps;
          });
        }
      }
    });
  for (auto& thread : threads) thread.join();
  const Tally total = tally.copy();
  EXPECT_EQ(total.steps, long{kThreads} * kSteps);
  EXPECT_EQ(total.value, 2 * total.steps);
  EXPECT_EQ(tally.with([](const Tally& x) { return x.value; }), 2L * kThreads * kSteps);
}

}  // namespace
}  // namespace vornelic::util
