#pragma once
// BootState: the start-up steps, their states and the outcome derived from them,
// plus the splash's subscription. Lock order is always tracker, then subscriber:
// every change publishes while the tracker lock is held, so the splash sees the
// reports in the order the changes happened.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc.h"
#include "core/util/result.h"

namespace vornelic::app {

enum class BootStep { starting, open_library, migrate_database, repair_details, load_library_data };
inline constexpr std::string_view kBootStepNames[] = {"starting", "open_library", "migrate_database",
                                                      "repair_details", "load_library_data"};
inline constexpr std::size_t kBootStepCount = 5;

enum class BootFailure { main_window_unresponsive, library_open_failed, migration_failed, load_failed };
inline constexpr std::string_view kBootFailureNames[] = {"main_window_unresponsive", "library_open_failed",
                                                         "migration_failed", "load_failed"};

struct StepState {
  enum class Kind { pending, running, done, skipped, failed } kind = Kind::pending;
  BootFailure failure = BootFailure::main_window_unresponsive;  // when failed
  // Why the backend's step failed, in its own words; shown under the splash's
  // message so a permanent failure is not a riddle. Empty for the page's steps.
  std::string detail{};

  bool finished() const { return kind == Kind::done || kind == Kind::skipped; }
  bool operator==(const StepState&) const = default;
};

enum class BootOutcome { in_progress, ready, failed, handed_over };

// What the main window reports: done, or failed with a failure kind.
struct StepReport {
  bool done = true;
  BootFailure failure = BootFailure::load_failed;
};

struct BootSnapshot {
  std::array<StepState, kBootStepCount> steps;
  BootOutcome outcome = BootOutcome::in_progress;
};

std::string_view to_string(BootOutcome outcome);
Json to_json(const StepState& state);
Json report_json(const BootSnapshot& snapshot);
// The record reader of StepReport: {"kind":"done"} or {"kind":"failed","failure":…}.
[[nodiscard]] Result<StepReport, std::string> read_step_report(const Json& value);

class BootState {
 public:
  BootState();

  BootSnapshot snapshot() const;
  // The channel replaces any earlier one and at once receives the current report.
  void subscribe(Channel channel);
  // The main window's report; only "starting" and "load_library_data" are accepted.
  [[nodiscard]] Result<void, std::string> apply_report(BootStep step, StepReport report);
  void observe_step(BootStep step);
  void begin_library_steps();
  void skip_library_steps();
  void fail_running_library_step(std::string detail = {});
  // Marks the hand-over (the windows are the caller's business).
  void mark_handed_over();
  // Back to the initial tracker (retry).
  void reset();
  // The watchdog's 15 s check: fails "starting" unless it finished or the boot
  // was handed over.
  void fail_starting_unresponsive();
  // Raised by every reset, so the watchdog restarts its clock on a retry.
  std::uint64_t resets() const { return resets_.load(); }

 private:
  struct Tracker {
    bool handed_over = false;
    std::array<StepState, kBootStepCount> steps;
  };
  static Tracker initial();
  static BootSnapshot snapshot_of(const Tracker& t);
  // Caller holds the tracker lock.
  void publish_locked();

  mutable std::mutex tracker_lock_;
  Tracker tracker_;
  std::mutex subscriber_lock_;
  std::optional<Channel> subscriber_;
  std::atomic<std::uint64_t> resets_{0};
};

// The watchdog's decision logic, kept apart from its thread so it can be driven
// by a test clock.
class WatchdogClock {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { keep_polling, end, hand_over };

  explicit WatchdogClock(Clock::time_point start) : start_(start) {}
  // One poll. May fail "starting" on `state`; returns what the thread does next.
  Action poll(BootState& state, Clock::time_point now);

 private:
  Clock::time_point start_;
  std::optional<Clock::time_point> ready_since_;
  std::uint64_t seen_resets_ = 0;
};

inline constexpr auto kWatchdogPoll = std::chrono::milliseconds(500);

}  // namespace vornelic::app
