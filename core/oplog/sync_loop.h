#pragma once
// The open library's op-log loop: every 500 ms it looks at the outbox and
// writes the waiting ops to the share when 500 wait or the newest is 2 s old,
// backs off for 30 s after a failure, and on stop writes what is left once more.
// Nothing is flushed while the share link is not online. A library on a network
// volume is polled every 5 s (other devices' changes come in, the link state
// moves); the after-open passes (reading the share, tidying this device's
// folder) run at the start, hourly while online, and when the link comes back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/lane.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::sync_loop {

inline constexpr std::chrono::milliseconds kTurn{500};
inline constexpr std::uint64_t kBatchThreshold = 500;
inline constexpr std::uint64_t kAgeThresholdMs = 2'000;
inline constexpr std::uint64_t kBackoffMs = 30'000;
inline constexpr std::uint64_t kPollIntervalMs = 5'000;
inline constexpr std::chrono::seconds kPassPeriod{3'600};

// Whether a flush is due at now_ms: ops wait, no back-off, and either enough of
// them or the newest far enough from now (either side, after a clock change).
bool flush_due(std::uint64_t count, std::optional<std::uint64_t> newest_enqueued_ms, std::uint64_t now_ms,
               std::uint64_t backoff_until_ms);

struct LoopState;

class SyncLoopHandle {
 public:
  explicit SyncLoopHandle(std::shared_ptr<LoopState> state) : state_(std::move(state)) {}
  // Raises the stop signal; a loop busy in a flush sees it at its next wait.
  void notify_stop();
  // Waits at most `limit` for the loop's end; true when it ended.
  bool wait_for(std::chrono::steady_clock::duration limit);
  // After the end: the text of an abnormal end, if any.
  std::optional<std::string> abnormal_end();
  // How many turns the loop has finished, whatever each one did; what a watcher
  // waits on to know the loop has looked at the outbox since some moment.
  std::uint64_t turns_done() const;

 private:
  std::shared_ptr<LoopState> state_;
};

// The after-open passes, blocking. They call into the subsystems above the op
// log (the open's repair, snapshots), so whoever starts the loop hands them in.
using AfterOpenPasses = std::function<void(library::Library&)>;

// The loop's periods; tests shorten them.
struct Timing {
  std::chrono::milliseconds turn = kTurn;
  std::uint64_t poll_interval_ms = kPollIntervalMs;
  std::chrono::milliseconds pass_period = kPassPeriod;
};

// Spawns the loop on the asynchronous runtime and returns at once.
//
// A loop that starts while the link is down (an offline open, which skips the
// open's own repair passes) sets the library's sync-loop flag when the link
// first comes online, so that the passes run then; it keeps asking at each
// return online until a run of the passes has taken the flag (the run counts
// itself in sync.open_passes_runs), since a folder declared offline clears it.
// The passes and the share polls run on `lane` (the program's sync worker).
std::shared_ptr<SyncLoopHandle> start(std::shared_ptr<library::Library> library, AfterOpenPasses passes,
                                      Timing timing = {}, runtime::Lane* lane = nullptr);

}  // namespace vornelic::oplog::sync_loop
