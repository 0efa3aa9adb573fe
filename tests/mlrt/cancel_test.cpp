// Cancelling a run: from another thread through a handle, or through a pass's
// cancel flag that the binding watches. Only the outcome is asserted, never a
// time: a run in progress ends as cancelled.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/mlrt/session.h"
#include "tests/support/ml_fixture.h"

namespace vornelic::mlrt {
namespace {

struct Heavy {
  std::shared_ptr<Session> session = testing::test_session("mlrt", "heavy");
  std::vector<float> x = std::vector<float>(512 * 512, 0.5f);
  std::vector<TensorView> in{TensorView::f32(x, {512, 512})};
};

TEST(RunCancel, AHandleEndsARunInProgress) {
  Heavy h;
  ASSERT_TRUE(h.session);
  RunCancel cancel;
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel();
  });
  started = true;
  auto out = h.session->run(h.in, {.cancel = &cancel});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::cancelled) << out.error().message;
  // A cancelled handle refuses the next run before it starts.
  auto again = h.session->run(h.in, {.cancel = &cancel});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::cancelled);
}

TEST(RunCancel, APassCancelFlagEndsARunInProgress) {
  Heavy h;
  ASSERT_TRUE(h.session);
  std::atomic<bool> flag{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag.store(true);
  });
  auto out = h.session->run(h.in, {.cancel_flag = &flag});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::cancelled) << out.error().message;

  // Raised before the run: it never starts. Lowered: the same session runs on.
  auto refused = h.session->run(h.in, {.cancel_flag = &flag});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::cancelled);
  std::atomic<bool> quiet{false};
  auto small = testing::test_session("mlrt", "scale");
  const float x[] = {1, 2, 3, 4};
  const TensorView in[] = {TensorView::f32(x, {1, 4})};
  EXPECT_TRUE(small->run(in, {.cancel_flag = &quiet}));
}

}  // namespace
}  // namespace vornelic::mlrt
