// The status bodies that run on the main thread answer from memory: a device
// settings flush that hangs on the disk does not hold them up, and a leftover
// they find is stored back off the main thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/faces/processing_status.h"
#include "core/util/atomic_file.h"
#include "tests/app/home_harness.h"
#include "tests/support/wait.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;
using namespace std::chrono_literals;
namespace atomic = util::atomic_file;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Holds the first flush that reaches the file's fsync until released.
struct HeldFlush {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;

  atomic::StepHook hook() {
    return [this](atomic::Step step, int, const std::string&) -> std::optional<IoError> {
      if (step != atomic::Step::sync_file) return std::nullopt;
      std::unique_lock g(lock);
      if (entered) return std::nullopt;
      entered = true;
      changed.notify_all();
      changed.wait(g, [&] { return release; });
      return std::nullopt;
    };
  }
  bool wait_entered() {
    std::unique_lock g(lock);
    return changed.wait_for(g, 20s, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard g(lock);
    release = true;
    changed.notify_all();
  }
};

TEST(MainThreadBodies, StatusBodiesAnswerWhileADeviceSettingsFlushHangs) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  ASSERT_TRUE(library->device_settings.set("maintenance.last_run_unix_ms", json::Value(1234)));

  HeldFlush held;
  atomic::ScopedStepHook hook(held.hook());
  // The face pass writes its progress; the disk stops answering during the write.
  auto writer = std::async(std::launch::async, [&] {
    return library->device_settings.set(std::string(faces::kProcessingSetting),
                                        faces::FaceProcessingStatus{}.to_json());
  });
  ASSERT_TRUE(held.wait_entered());

  for (const char* name : {"people_processing_status", "library_maintenance_status"}) {
    auto reply = std::async(std::launch::async, [&h, name] { return h.call(name); });
    const bool answered = reply.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << name << " waited for the flush";
    if (!answered) held.let_go();
    auto got = reply.get();
    EXPECT_TRUE(got.ok) << name << ": " << text_of(got);
    if (std::string(name) == "library_maintenance_status") {
      EXPECT_EQ(got.value["last_run_unix_ms"], 1234) << text_of(got);
    }
  }
  held.let_go();
  EXPECT_TRUE(writer.get());
}

// A scan that ended without its last write left "scanning" behind: the page is
// told idle at once, and the record is stored back as idle off the main thread
// (the checked builds stop a main-thread body that writes).
TEST(MainThreadBodies, ALeftoverScanPhaseReadsIdleAndIsStoredBackOffTheMainThread) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto library = h.state.library();
  ASSERT_TRUE(faces::store_processing_status(*library, faces::ProcessingPhase::scanning(3, 10)));

  auto reply = h.call("people_processing_status");
  ASSERT_TRUE(reply.ok) << text_of(reply);
  EXPECT_EQ(reply.value["phase"]["phase"], "idle") << text_of(reply);
  EXPECT_TRUE(vornelic::testing::wait_until(20s, [&] {
    return faces::load_processing_status(*library).phase.kind == faces::ProcessingPhase::Kind::idle;
  }));
}

}  // namespace
}  // namespace vornelic::app
