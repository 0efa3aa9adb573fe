/*
 * Provides test doubles whose inputs are public fields and whose effects are recorded instead of
 * carried out. A TestDevice shares its probe and clock with its context, and a FakeHost points at
 * such a context while holding the current library. Tests set the fields first, run the library
 * code against the interfaces, then read the counters and lists.
 */
#pragma once
// Headless stand-ins for the application state and the boot tracker, a volume
// probe and a clock the test controls, and a device context in a temp folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/device_context.h"
#include "core/library/library_boot.h"

namespace vornelic::testing {

class FakeVolumeProbe final : public library::VolumeProbe {
 public:
  // None: the statfs call fails.
  std::atomic<std::int64_t> type{0xEF53};  // ext4
  // Checked on each call before the type, so a test can switch the failure on and off midway; the
  // error then carries EIO.
  std::atomic<bool> fails{false};
  Result<std::int64_t, IoError> filesystem_type(const std::filesystem::path&) const override {
    if (fails) return fail(IoError::from_errno(EIO));
    return type.load();
  }
};

class ManualClock final : public library::Clock {
 public:
  // Stands still until a test stores a new value, so two readings without a change between them
  // are equal.
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  std::uint64_t now_ms() const override { return now.load(); }
};

// The pointers refer to the same objects the context uses; replacing a pointer here would leave
// the context on the old one.
struct TestDevice {
  library::DeviceContext context;
  std::shared_ptr<FakeVolumeProbe> volume;
  std::shared_ptr<ManualClock> clock;
};

// A device context with its local data directory at `local`.
TestDevice make_device(const std::filesystem::path& local, const std::string& name = "test-device");

class FakeHost final : public library::library_boot::LibraryHost {
 public:
  // The context is borrowed, not owned, and must outlive the host.
  explicit FakeHost(const library::DeviceContext* context) : context_(context) {}

  std::optional<std::filesystem::path> remembered;
  std::shared_ptr<library::Library> current;
  int sync_loops_started = 0;
  int flush_waits = 0;
  std::vector<std::string> scopes;
  // Makes remember_library_root report failure, though the root is still recorded in `remembered`
  // first, so a test can see which path was attempted.
  bool refuse_remember = false;

  std::optional<std::filesystem::path> remembered_library_root() override { return remembered; }
  std::shared_ptr<library::Library> library() override { return current; }
  void set_library(std::shared_ptr<library::Library> library) override { current = std::move(library); }
  // Returns at once whatever the timeout; only the number of calls is kept.
  void await_last_flush(std::chrono::milliseconds) override { ++flush_waits; }
  const library::DeviceContext* device() override { return context_; }
  Result<void, std::string> remember_library_root(const std::filesystem::path& root) override {
    remembered = root;
    if (refuse_remember) return fail(std::string("config.json could not be written"));
    return {};
  }
  // Starts no thread; the library argument is ignored and the call is counted.
  void start_sync_loop(const std::shared_ptr<library::Library>&) override { ++sync_loops_started; }
  void register_asset_scope(const std::string& root_text) override { scopes.push_back(root_text); }

 private:
  const library::DeviceContext* context_;
};

// Records the boot tracker calls as "begin", "done:<step>", "skip", "fail:<text>".
class RecordingBoot final : public library::library_boot::BootSteps {
 public:
  // One list for all four calls, so a test can check their order as well as their number.
  std::vector<std::string> calls;
  void begin_library_steps() override { calls.push_back("begin"); }
  void observe_step(std::string_view step) override { calls.push_back("done:" + std::string(step)); }
  void skip_library_steps() override { calls.push_back("skip"); }
  void fail_running_library_step(std::string_view error) override { calls.push_back("fail:" + std::string(error)); }
};

}  // namespace vornelic::testing
