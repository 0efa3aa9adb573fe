#pragma once
// LibraryState: the one managed state through which every command reaches the
// open library and the application's choices. Built once at start-up, never
// replaced. Its lock is only held for copies and assignments.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/config_storage.h"
#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/jobs/activity.h"
#include "core/jobs/background_gate.h"
#include "core/jobs/pass_runner.h"
#include "core/util/result.h"

namespace vornelic::app {

// The kinds of cancellable work and their names are the pass runner's.
using JobKind = jobs::JobKind;
inline constexpr const auto& kJobKindNames = jobs::kJobKindNames;

// The running op-log sync loop of a library, as the shell holds it.
class SyncLoopHandle {
 public:
  virtual ~SyncLoopHandle() = default;
  // The loop performs one last outbox flush and ends.
  virtual void notify_stop() = 0;
  // Waits at most `limit` for the loop's end; true when it ended.
  virtual bool wait_for(std::chrono::steady_clock::duration limit) = 0;
  // After the end: the text of an abnormal end (panic, cancellation), if any.
  virtual std::optional<std::string> abnormal_end() = 0;
};

using CancelFlag = compute::CancelFlag;

inline constexpr std::string_view kNoConfigPath = "no app config path available to persist the app config";
inline constexpr std::string_view kNoLibraryOpen = "no library is currently open";

class LibraryState {
 public:
  LibraryState(AppConfig config, std::optional<std::filesystem::path> config_path);

  const std::optional<std::filesystem::path>& config_path() const { return config_path_; }
  // Set once by start-up before any command runs.
  void set_device(library::DeviceContext device) { device_ = std::move(device); }
  const std::optional<library::DeviceContext>& device() const { return device_; }

  std::shared_ptr<library::Library> library() const;
  // The open library, or the error text kNoLibraryOpen: every body that works on
  // the library takes it here (VORNELIC_TRY turns the text into the reply).
  [[nodiscard]] Result<std::shared_ptr<library::Library>, std::string> open_library() const;
  void set_library(std::shared_ptr<library::Library> library);
  // Drops the state's reference (exit) and gives its analysis lease back; the
  // last holder closes the catalog.
  void release_library();
  std::uint64_t library_generation() const { return library_generation_.load(); }
  // The open library while the pass runner's epoch is still `epoch`; none once
  // another library is open (the two move together).
  std::shared_ptr<library::Library> library_at(std::uint64_t epoch) const;

  std::optional<std::filesystem::path> remembered_library_root() const;
  AppConfig config_snapshot() const;

  // Setters keep the new value in memory even when persisting fails (the
  // performance mode excepted, which is rolled back). Error: the cause's text.
  [[nodiscard]] Result<void, std::string> remember_theme(ThemeMode mode);
  [[nodiscard]] Result<void, std::string> remember_library_root(const std::filesystem::path& root);
  [[nodiscard]] Result<void, std::string> set_crash_consent(bool opt_in, bool prompted);
  [[nodiscard]] Result<void, std::string> set_performance_mode(PerformanceMode mode);

  // Stops the running sync loop and waits at most `limit` for its last flush.
  void await_last_flush(std::chrono::steady_clock::duration limit);
  void set_sync_loop(std::shared_ptr<SyncLoopHandle> handle);

  // The runner of background passes: their run flags, cancel cells, the
  // interface's busy report (10 s cool-down) and the one background turn that
  // analysis passes share.
  jobs::PassRunner& passes() { return *passes_; }
  // For work that may outlive the state (the sync loop's after-open passes).
  std::shared_ptr<jobs::PassRunner> shared_passes() { return passes_; }
  const jobs::ActivityTracker& activity() const { return passes_->activity(); }
  const jobs::BackgroundGate& background_gate() const { return passes_->background_gate(); }
  const CancelFlag& cancel_flag(JobKind kind) const { return passes_->cancel_cell(kind); }

  // Import and adoption runs each have their own cell, registered under the kind
  // "import" while they run: a cancel that names a run stops that run only, one
  // without a run stops every import run then going. A run that begins never
  // clears another run's cancel.
  CancelFlag begin_import_run(const std::string& run_id);
  void end_import_run(const std::string& run_id, const CancelFlag& flag);
  void cancel_import_runs(const std::optional<std::string>& run_id);

  std::atomic<bool> crash_upload_running{false};

 private:
  template <typename Change>
  Result<void, std::string> change_and_persist(Change change);

  std::optional<std::filesystem::path> config_path_;
  std::optional<library::DeviceContext> device_;
  mutable std::mutex inner_lock_;
  std::mutex persist_lock_;
  AppConfig config_;
  std::shared_ptr<library::Library> library_;
  std::atomic<std::uint64_t> library_generation_{0};
  std::shared_ptr<jobs::PassRunner> passes_;
  std::mutex import_runs_lock_;
  std::multimap<std::string, CancelFlag> import_runs_;
  std::timed_mutex sync_loop_lock_;
  std::shared_ptr<SyncLoopHandle> sync_loop_;
};

// The variable's value when it is set and valid UTF-8, else the default.
std::string env_or_default(const char* name, std::string_view fallback);

}  // namespace vornelic::app
