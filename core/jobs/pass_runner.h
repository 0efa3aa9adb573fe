#pragma once
// The one runner of background passes. A pass runs on the caller's thread
// (a blocking-pool thread, never a runtime worker) once the runner has given it
// its kind's exclusive run flag, a fresh cancel cell and, when it asks for
// them, the background turn, a quiet interface and the analysis lease. Loops
// that run passes on a timer count their turns here, so that whoever waits for
// a loop to have looked (a test, the shell) waits on a condition, not a clock.
//
// Every wait in here is on one condition variable that is notified when a flag
// is released, a turn is counted, a pass's status moves or the library changes
// (the epoch moves on): nothing sleeps to look again.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/compute/cancel_flag.h"
#include "core/jobs/activity.h"
#include "core/jobs/background_gate.h"
#include "core/util/result.h"

namespace vornelic::jobs {

// The kinds of cancellable work, in the order of their cells. The basemap pack
// download has a cell of its own: a cancel of the model downloads does not stop
// it, nor the other way round.
enum class JobKind {
  import,
  face_scan,
  model_download,
  sync,
  save_copy,
  ocr_scan,
  face_crops,
  tag_scan,
  map_pack_download,
  asset_export
};
inline constexpr std::string_view kJobKindNames[] = {"import",   "face_scan", "model_download", "sync",
                                                     "save_copy", "ocr_scan", "face_crops",     "tag_scan",
                                                     "map_pack_download", "asset_export"};
inline constexpr std::size_t kJobKindCount = std::size(kJobKindNames);

// Passes of one kind exclude each other: one library job at a time (a sync
// scan, an adoption, a pass of the folder watch), one face pass, and so on.
enum class PassKind { library, faces, ocr, tags, face_crops, media_types };
inline constexpr std::size_t kPassKindCount = 6;

inline constexpr std::string_view kLibraryJobRunning = "another library job is already running";

// How far a pass has come; total 0 while it does not know yet.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

// What the interface (or a test) sees of one kind of pass.
struct PassStatus {
  bool running = false;
  bool paused = false;        // waiting for the background turn or a quiet interface
  std::size_t waiting = 0;    // passes waiting for the run flag
  Progress progress{};
  bool operator==(const PassStatus&) const = default;
};

// Where a pass's messages go (the page's channel in the program); may be empty.
using EventSink = std::function<void(const nlohmann::ordered_json&)>;

// The analysis lease as the runner sees it: held for a whole pass, given back
// when destroyed. The lease itself is the library's; it plugs in here.
class AnalysisLease {
 public:
  virtual ~AnalysisLease() = default;
  // The library folder stopped answering while the pass held the lease.
  virtual bool lost_share() const { return false; }
};

// Why this device cannot hold the lease now: another device does (its name),
// or the acquisition failed (the text).
struct LeaseRefusal {
  std::optional<std::string> held_by;
  std::string error{};
};

class LeaseHook {
 public:
  virtual ~LeaseHook() = default;
  // Blocking. The lease for one pass, registered with the pass's cancel flag.
  [[nodiscard]] virtual Result<std::unique_ptr<AnalysisLease>, LeaseRefusal> acquire(const CancelFlag& cancel) = 0;
};

// Why a pass did not run, or ended without its result.
struct Refusal {
  enum class Kind { busy, cancelled, library_changed, no_lease, held_elsewhere, failed };
  Kind kind = Kind::busy;
  PassKind pass = PassKind::library;
  // no_lease and failed: why; held_elsewhere: the device's name.
  std::string detail{};

  std::string display() const;
  bool operator==(const Refusal&) const = default;
};

struct PassRequest {
  PassKind kind = PassKind::library;
  JobKind cancel = JobKind::sync;  // the cell that job_cancel raises for it
  EventSink events{};
  // Wait for the run flag instead of being refused at once; the wait ends
  // with library_changed when the epoch moves on.
  bool wait_for_flag = false;
  // Analysis passes: through the background gate at the start, and between
  // items a wait while the interface is busy.
  bool pause_for_activity = false;
  // The lease the pass runs under; none: it needs no lease.
  std::shared_ptr<LeaseHook> lease{};
  // A pass that job_cancel does not reach has a flag of its own instead of
  // the `cancel` cell.
  CancelFlag own_cancel{};
  // The runner's epoch the pass is meant for; none: whatever is open.
  std::optional<std::uint64_t> epoch{};
};

struct RunnerShared;

// A kind's run flag, held until released or destroyed.
class RunHold {
 public:
  RunHold(RunHold&& other) noexcept : shared_(std::move(other.shared_)), kind_(other.kind_) {}
  RunHold& operator=(RunHold&& other) noexcept;
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  ~RunHold() { release(); }
  void release();
  bool held() const { return shared_ != nullptr; }

 private:
  friend class PassRunner;
  RunHold(std::shared_ptr<RunnerShared> shared, PassKind kind) : shared_(std::move(shared)), kind_(kind) {}
  std::shared_ptr<RunnerShared> shared_;
  PassKind kind_;
};

// What a running pass is handed: its cancel cell, its sink, its progress and
// its pause point. Lives as long as the pass; its end frees what it holds.
class PassContext {
 public:
  PassContext(PassContext&&) noexcept;
  PassContext& operator=(PassContext&&) = delete;
  ~PassContext();

  const CancelFlag& cancel() const { return cancel_; }
  bool cancelled() const { return compute::is_cancelled(cancel_); }
  const EventSink& events() const { return events_; }
  void emit(const nlohmann::ordered_json& event) const {
    if (events_) events_(event);
  }
  void progress(std::uint64_t done, std::uint64_t total);
  // Between items: false once the pass is cancelled; a pass that pauses for
  // the interface waits here while it is busy and for the cooldown after.
  [[nodiscard]] bool may_go_on();
  AnalysisLease* lease() const { return lease_.get(); }

 private:
  friend class PassRunner;
  PassContext(std::shared_ptr<RunnerShared> shared, PassKind kind, RunHold hold, CancelFlag cancel, EventSink events,
              bool pauses);

  std::shared_ptr<RunnerShared> shared_;
  PassKind kind_;
  RunHold hold_;
  CancelFlag cancel_;
  EventSink events_;
  bool pauses_;
  std::optional<GateGuard> gate_{};
  std::unique_ptr<AnalysisLease> lease_{};
};

// A call made at every epoch change while this is alive (a loop's wake).
class EpochListener {
 public:
  EpochListener(EpochListener&& other) noexcept : shared_(std::move(other.shared_)), id_(other.id_) {}
  EpochListener& operator=(EpochListener&&) = delete;
  EpochListener(const EpochListener&) = delete;
  ~EpochListener();

 private:
  friend class PassRunner;
  EpochListener(std::shared_ptr<RunnerShared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
  std::shared_ptr<RunnerShared> shared_;
  std::uint64_t id_;
};

class PassRunner {
 public:
  // The tracker and the gate are the program's (compute::yield_predicate_b and
  // compute::yield_predicate decide whether they apply).
  PassRunner(ActivityTracker activity, BackgroundGate gate);
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  const ActivityTracker& activity() const { return activity_; }
  const BackgroundGate& background_gate() const { return gate_; }

  // The cell of a kind of job; a pass clears it when it starts.
  const CancelFlag& cancel_cell(JobKind kind) const { return cells_[static_cast<std::size_t>(kind)]; }
  // Raises the cell and wakes the passes paused for the interface.
  void cancel(JobKind kind) const;

  // Moves on whenever the open library changes; passes meant for an older one
  // stop waiting and are dropped.
  std::uint64_t epoch() const;
  void next_epoch();
  // `call` runs at every change from then on, under the runner's lock: it must
  // only wake something (write an eventfd, notify), never wait or call back in.
  [[nodiscard]] EpochListener on_next_epoch(std::function<void()> call);

  [[nodiscard]] std::optional<RunHold> try_hold(PassKind kind);
  // Waits for the flag; none once the epoch is no longer `epoch`.
  [[nodiscard]] std::optional<RunHold> hold_when_free(PassKind kind, std::uint64_t epoch);

  PassStatus status(PassKind kind) const;
  // Waits at most `limit` until `pred` holds for the kind's status.
  bool wait_for_status(PassKind kind, const std::function<bool(const PassStatus&)>& pred,
                       std::chrono::milliseconds limit) const;

  // Begins a pass: the flag, a cleared cancel cell, then (when asked) the
  // background turn, a quiet interface and the lease, in this order.
  [[nodiscard]] Result<PassContext, Refusal> begin(const PassRequest& request);

  // Runs `body(PassContext&)` as one pass on this thread; its result, or why
  // it did not run.
  template <typename Body>
  auto run(const PassRequest& request, Body&& body) -> Result<std::invoke_result_t<Body&, PassContext&>, Refusal> {
    auto context = begin(request);
    if (!context) return fail(std::move(context.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, PassContext&>>) {
      body(*context);
      return {};
    } else {
      return body(*context);
    }
  }

  // The turns of the runner's timed loops: a loop counts each turn it ends,
  // however it ended; a waiter knows the loop has looked since it began waiting
  // once the count has moved by two.
  void count_turn();
  std::uint64_t turns_done() const;
  // True once at least `count` turns are done; false when `limit` passed first.
  bool wait_for_turns(std::uint64_t count, std::chrono::milliseconds limit) const;
  // A loop's wait for its next tick: true at `when`, false as soon as the
  // epoch is no longer `epoch`.
  bool wait_until(std::chrono::steady_clock::time_point when, std::uint64_t epoch) const;
  // The same wait, also ended (false) once `cancel` is raised through cancel().
  bool wait_until(std::chrono::steady_clock::time_point when, std::uint64_t epoch, const CancelFlag& cancel) const;

 private:
  ActivityTracker activity_;
  BackgroundGate gate_;
  std::array<CancelFlag, kJobKindCount> cells_;
  std::shared_ptr<RunnerShared> shared_;
};

}  // namespace vornelic::jobs
