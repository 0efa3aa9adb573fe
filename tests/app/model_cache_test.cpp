// The engine cache: one load for concurrent first requests, reuse on an equal
// key, a rebuild on another, failures that leave it empty, and engines that
// outlive their replacement.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/model_cache.h"
#include "core/mlrt/check.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::app::model_cache {
namespace {

// The serial tells which load made the engine a test is holding.
struct Engine {
  int serial;
};
using Key = EngineKey<std::string>;
using Cache = EngineCache<Engine, Key>;

// The returned function keeps a pointer to this object, so a Loader must outlive every request
// that uses it. The count goes up before the engine is built, so the first serial is 1.
struct Loader {
  std::atomic<int> loads{0};
  auto make() {
    return [this]() -> Cache::Loaded { return std::make_shared<Engine>(Engine{++loads}); };
  }
};

const Key kForeground{{.intra_threads = 4, .allow_spinning = true}, "latin"};

TEST(EngineCache, ConcurrentFirstRequestsLoadOnce) {
  Cache cache;
  std::atomic<int> loads{0};
  auto slow = [&]() -> Cache::Loaded {
    // Counted before the wait, because the test starts the second thread only when it sees this
    // number reach 1.
    ++loads;
    // Hold the load until the second request waits for the lock.
    EXPECT_TRUE(testing::wait_until(std::chrono::seconds(10), [&] { return cache.waiting() == 1; }));
    return std::make_shared<Engine>(Engine{1});
  };
  Cache::Handle first, second;
  // Thread b starts once a is inside the loader, and a stays there until one request is waiting,
  // which only b can bring about. The two requests therefore overlap on each run instead of
  // depending on timing.
  std::thread a([&] { first = cache.get(kForeground, slow).value(); });
  ASSERT_TRUE(testing::wait_until(std::chrono::seconds(10), [&] { return loads.load() == 1; }));
  std::thread b([&] { second = cache.get(kForeground, slow).value(); });
  // Both joins come before the reads below, since the threads write to first and second without a
  // lock.
  a.join();
  b.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(first, second);
}

TEST(EngineCache, AnEqualKeyReusesAndAnotherRebuildsWhileOldHandlesLiveOn) {
  Cache cache;
  Loader loader;
  auto first = cache.get(kForeground, loader.make());
  ASSERT_TRUE(first);
  auto again = cache.get(kForeground, loader.make());
  ASSERT_TRUE(again);
  // Compares the pointers, so this is the same engine and not merely one with equal content.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(loader.loads.load(), 1);

  // Each part of the key counts: threads, spinning, the feature's part.
  const Key others[] = {
      {{.intra_threads = 2, .allow_spinning = true}, "latin"},
      {{.intra_threads = 2, .allow_spinning = false}, "latin"},
      {{.intra_threads = 2, .allow_spinning = false}, "latin,cjk"},
  };
  // Each key differs from the one before it in a single part: 4 threads become 2, spinning goes
  // off, then the text changes. Each step costs one load, so the count runs 2, 3, 4.
  int expected_loads = 1;
  for (const Key& key : others) {
    auto rebuilt = cache.get(key, loader.make());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(loader.loads.load(), ++expected_loads);
    EXPECT_EQ(cache.held_key(), key);
  }
  // The first engine still works for whoever holds it.
  EXPECT_EQ((*first)->serial, 1);
  EXPECT_EQ(first->use_count(), 2);  // `first` and `again`: the cache let go
}

TEST(EngineCache, AFailedLoadLeavesItEmptyAndTheNextRequestLoadsAgain) {
  Cache cache;
  Loader loader;
  // Fills the cache first, so the empty key seen later shows that an entry was dropped.
  ASSERT_TRUE(cache.get(kForeground, loader.make()));
  const Key other{{.intra_threads = 1, .allow_spinning = false}, "latin"};

  auto failing = []() -> Cache::Loaded {
    return fail(mlrt::make_error(mlrt::ErrorKind::runtime_not_found, "the runtime is not there"));
  };
  auto failed = cache.get(other, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, mlrt::ErrorKind::runtime_not_found);  // the loader's error, unchanged
  EXPECT_EQ(failed.error().message, "the runtime is not there");
  EXPECT_EQ(cache.held_key(), std::nullopt);  // the earlier entry went with the key change

  // An exception from a loader comes back as an ordinary error, with its text after a fixed
  // prefix, and does not leave get.
  auto throwing = []() -> Cache::Loaded { throw std::runtime_error("out of memory"); };
  auto stopped = cache.get(other, throwing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the model load stopped: out of memory");
  EXPECT_EQ(cache.held_key(), std::nullopt);

  // The same key failed twice above, so a load here shows that a failure is not remembered.
  auto loaded = cache.get(other, loader.make());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(cache.held_key(), other);
}

TEST(SessionCache, GivesAReadySessionOfTheModelAndReusesIt) {
  testing::ScopedEnv unset("ORT_DYLIB_PATH", nullptr);
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "onnx");
  std::filesystem::create_symlink(testing::ort_library(), dir / "onnx" / "libonnxruntime.so");
  const model_download::ModelSet set{dir / "onnx", {}};
  const auto model = testing::test_model("mlrt", "scale");
  SessionCache cache;

  auto first = session(cache, set, model, {.intra_threads = 1, .allow_spinning = false});
  ASSERT_TRUE(first) << first.error().message;
  const float x[] = {1, 2, 3, 4};
  const mlrt::TensorView in[] = {mlrt::TensorView::f32(x, {1, 4})};
  auto out = (*first)->run(in);
  ASSERT_TRUE(out) << out.error().message;
  // The first input is 1 and the first output 3, so the model really ran and did not just hand its
  // input back.
  EXPECT_EQ((*mlrt::read_f32(*out, 0, mlrt::OutputCheck::exactly(4)))[0], 3.0f);

  auto same = session(cache, set, model, {.intra_threads = 1, .allow_spinning = false});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  // Only the spinning flag differs. The first session is still held here, so its address cannot be
  // reused and unequal pointers mean two sessions.
  auto spinning = session(cache, set, model, {.intra_threads = 1, .allow_spinning = true});
  ASSERT_TRUE(spinning);
  EXPECT_NE(*spinning, *first);

  // The runtime has already loaded from this set, so the error is about the model file.
  auto missing = session(cache, set, dir / "onnx" / "absent.onnx", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, mlrt::ErrorKind::model_load_failed);
}

}  // namespace
}  // namespace vornelic::app::model_cache
