#include "app/state.h"

#include <cstdlib>
#include <future>
#include <thread>

#include "core/compute/pools.h"
#include "core/observability/log.h"
#include "core/util/file_io.h"

namespace vornelic::app {
namespace {
constexpr std::string_view kTarget = "vornelic_app_lib::state";
constexpr auto kGiveBackLimit = std::chrono::seconds(5);

// Gives the library's analysis lease back (its jobs are cancelled) instead of
// leaving the other devices to wait for its time-to-live. The removal may meet
// a share that no longer answers: it is waited for 5 s at most.
void give_back_lease(std::shared_ptr<library::Library> library) {
  auto done = std::make_shared<std::promise<void>>();
  auto given_back = done->get_future();
  std::thread([library = std::move(library), done] {
    library::ml_job::give_back_lease(*library->ml_lease);
    done->set_value();
  }).detach();
  if (given_back.wait_for(kGiveBackLimit) != std::future_status::ready)
    log::warn("vornelic_core::library::ml_job", "ml lease: giving the lease back takes too long, its TTL will end it");
}

}  // namespace

LibraryState::LibraryState(AppConfig config, std::optional<std::filesystem::path> config_path)
    : config_path_(std::move(config_path)),
      config_(std::move(config)),
      passes_(std::make_shared<jobs::PassRunner>(
          jobs::ActivityTracker(compute::yield_predicate_b, jobs::kActivityCooldown),
          jobs::BackgroundGate(compute::yield_predicate))) {}

CancelFlag LibraryState::begin_import_run(const std::string& run_id) {
  auto flag = compute::make_cancel_flag();
  std::lock_guard guard(import_runs_lock_);
  import_runs_.emplace(run_id, flag);
  return flag;
}

void LibraryState::end_import_run(const std::string& run_id, const CancelFlag& flag) {
  std::lock_guard guard(import_runs_lock_);
  auto [from, to] = import_runs_.equal_range(run_id);
  for (auto it = from; it != to; ++it)
    if (it->second == flag) {
      import_runs_.erase(it);
      return;
    }
}

void LibraryState::cancel_import_runs(const std::optional<std::string>& run_id) {
  std::lock_guard guard(import_runs_lock_);
  for (auto& [id, flag] : import_runs_)
    if (!run_id || id == *run_id) flag->store(true, std::memory_order_release);
}

std::shared_ptr<library::Library> LibraryState::library() const {
  std::lock_guard guard(inner_lock_);
  return library_;
}

Result<std::shared_ptr<library::Library>, std::string> LibraryState::open_library() const {
  if (auto open = library()) return open;
  return fail(std::string(kNoLibraryOpen));
}

void LibraryState::set_library(std::shared_ptr<library::Library> library) {
  std::shared_ptr<library::Library> old;
  {
    std::lock_guard guard(inner_lock_);
    old = std::exchange(library_, std::move(library));
    if (old == library_) old.reset();  // the same handle again: nothing is let go
    // Under the same lock as the swap: library_at never pairs the new library
    // with the old epoch. Passes waiting for the old library give up now.
    passes_->next_epoch();
  }
  // The old handle is let go outside the lock: closing a catalog is file work.
  if (old) give_back_lease(old);
  old.reset();
  library_generation_.fetch_add(1);
}

std::shared_ptr<library::Library> LibraryState::library_at(std::uint64_t epoch) const {
  std::lock_guard guard(inner_lock_);
  if (passes_->epoch() != epoch) return nullptr;
  return library_;
}

void LibraryState::release_library() {
  std::shared_ptr<library::Library> old;
  {
    std::lock_guard guard(inner_lock_);
    old = std::move(library_);
  }
  if (old) give_back_lease(std::move(old));
}

std::optional<std::filesystem::path> LibraryState::remembered_library_root() const {
  std::lock_guard guard(inner_lock_);
  return config_.library_root;
}

AppConfig LibraryState::config_snapshot() const {
  std::lock_guard guard(inner_lock_);
  return config_;
}

template <typename Change>
Result<void, std::string> LibraryState::change_and_persist(Change change) {
  // Writers take turns from change to rename, so the file always ends with the
  // newest change; readers only ever wait for the copy, never for the disk.
  std::lock_guard persisting(persist_lock_);
  AppConfig copy;
  {
    std::lock_guard guard(inner_lock_);
    change(config_);
    copy = config_;
  }
  if (!config_path_) return fail(std::string(kNoConfigPath));
  return config_storage::write_app_config(copy, *config_path_);
}

Result<void, std::string> LibraryState::remember_theme(ThemeMode mode) {
  return change_and_persist([&](AppConfig& c) { c.theme_mode = mode; });
}

Result<void, std::string> LibraryState::remember_library_root(const std::filesystem::path& root) {
  return change_and_persist([&](AppConfig& c) { c.library_root = root; });
}

Result<void, std::string> LibraryState::set_crash_consent(bool opt_in, bool prompted) {
  return change_and_persist([&](AppConfig& c) {
    c.crash_reporting_opt_in = opt_in;
    c.crash_reporting_prompted = prompted;
  });
}

Result<void, std::string> LibraryState::set_performance_mode(PerformanceMode mode) {
  PerformanceMode previous = config_snapshot().performance_mode;
  auto persisted = change_and_persist([&](AppConfig& c) { c.performance_mode = mode; });
  if (!persisted) {
    std::lock_guard guard(inner_lock_);
    config_.performance_mode = previous;
  }
  return persisted;
}

void LibraryState::set_sync_loop(std::shared_ptr<SyncLoopHandle> handle) {
  std::lock_guard guard(sync_loop_lock_);
  sync_loop_ = std::move(handle);
}

void LibraryState::await_last_flush(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<SyncLoopHandle> handle;
  {
    std::unique_lock guard(sync_loop_lock_, std::defer_lock);
    // The limit also covers taking the slot: past it, the loop is not notified.
    if (!guard.try_lock_until(deadline)) {
      log::warn(kTarget, "op log: the last flush takes too long, not waiting for it");
      return;
    }
    handle = std::move(sync_loop_);
  }
  if (!handle) return;
  handle->notify_stop();
  auto left = deadline - std::chrono::steady_clock::now();
  if (!handle->wait_for(left > left.zero() ? left : left.zero())) {
    log::warn(kTarget, "op log: the last flush takes too long, not waiting for it");
    return;
  }
  if (auto abnormal = handle->abnormal_end())
    log::warn("vornelic_core::oplog::sync_loop", "op log: the background task ended abnormally",
              {{"error", *abnormal}});
}

std::string env_or_default(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value && util::is_valid_utf8(value)) return value;
  return std::string(fallback);
}

}  // namespace vornelic::app
