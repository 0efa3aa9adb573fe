/*
 * Decides when an analysis pass may run and tracks what each kind is doing. PassRunner::begin
 * takes the kind's running flag, then the gate, waits for a quiet interface and takes the lease
 * last; the PassContext it returns owns them, and its destructor gives them back. Status, turns
 * and epoch live in RunnerShared, and the waits on its one condition test their own predicate
 * again after a notification. The activity tracker has a lock and condition of its own, which is
 * why a cancel has to wake both.
 */
#include "core/jobs/pass_runner.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vornelic::jobs {

// One lock and one condition for every wait of the runner; held only for
// reading and writing these fields, never across a pass's work.
struct RunnerShared {
  explicit RunnerShared(ActivityTracker a) : activity(std::move(a)) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t epoch = 0;
  std::uint64_t turns = 0;
  std::array<PassStatus, kPassKindCount> status{};
  std::map<std::uint64_t, std::function<void()>> epoch_listeners{};
  std::uint64_t next_listener = 0;
  ActivityTracker activity;

  PassStatus& of(PassKind kind) { return status[static_cast<std::size_t>(kind)]; }
  void notify() { changed.notify_all(); }
};

namespace {

constexpr std::string_view kPassNames[] = {"library job", "face pass",      "text pass",
                                           "tag pass",    "face crop pass", "media type pass"};

}  // namespace

std::string Refusal::display() const {
  switch (kind) {
    case Kind::busy:
      if (pass == PassKind::library) return std::string(kLibraryJobRunning);
      return fmt::format("another {} is already running", kPassNames[static_cast<std::size_t>(pass)]);
    case Kind::cancelled: return "the pass was cancelled before it began";
    case Kind::library_changed: return "another library was opened before the pass began";
    case Kind::no_lease: return detail.empty() ? "the analysis lease is not available" : detail;
    case Kind::held_elsewhere: {
      // What the page parses to say which device is busy.
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      out["code"] = "ml_running_elsewhere";
      out["device"] = detail;
      // Bytes in the device name that are not valid UTF-8 are replaced, where the default handler
      // would throw.
      return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Kind::failed: return detail;
  }
  return {};
}

RunHold& RunHold::operator=(RunHold&& other) noexcept {
  if (this != &other) {
    // What this hold had is given up first; overwriting shared_ alone would leave the old kind
    // marked as running.
    release();
    shared_ = std::move(other.shared_);
    kind_ = other.kind_;
  }
  return *this;
}

// A second call does nothing, as it finds no shared state. `waiting` is left alone because it
// counts the passes in hold_when_free, which this notification wakes.
void RunHold::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->of(kind_).running = false;
    shared_->of(kind_).progress = {};
    shared_->of(kind_).paused = false;
    shared_->notify();
  }
  shared_.reset();
}

PassContext::PassContext(std::shared_ptr<RunnerShared> shared, PassKind kind, RunHold hold, CancelFlag cancel,
                         EventSink events, bool pauses)
    : shared_(std::move(shared)),
      kind_(kind),
      hold_(std::move(hold)),
      cancel_(std::move(cancel)),
      events_(std::move(events)),
      pauses_(pauses) {}

PassContext::PassContext(PassContext&& other) noexcept
    : shared_(std::move(other.shared_)),
      kind_(other.kind_),
      hold_(std::move(other.hold_)),
      cancel_(std::move(other.cancel_)),
      events_(std::move(other.events_)),
      pauses_(other.pauses_),
      gate_(std::move(other.gate_)),
      lease_(std::move(other.lease_)) {}

PassContext::~PassContext() {
  // The lease and the gate go before the flag: a pass waiting for the flag
  // may want them next.
  lease_.reset();
  // Asked before the reset, and of the guard itself, because an optional that was moved from still
  // has a value. The permit must be free before the notification, or a pass waiting in begin would
  // try, fail and sleep on.
  const bool had_gate = gate_ && gate_->holds_gate();
  gate_.reset();
  if (had_gate && shared_) {
    std::lock_guard lock(shared_->mutex);
    shared_->notify();
  }
  hold_.release();
}

void PassContext::progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(shared_->mutex);
  shared_->of(kind_).progress = Progress{done, total};
  shared_->notify();
}

bool PassContext::may_go_on() {
  if (cancelled()) return false;
  if (!pauses_) return true;
  auto mark = [&](bool paused) {
    std::lock_guard lock(shared_->mutex);
    shared_->of(kind_).paused = paused;
    shared_->notify();
  };
  if (!shared_->activity.pause_remaining().paused()) return true;
  mark(true);
  const bool go_on = shared_->activity.wait_while_paused_here(cancel_);
  mark(false);
  return go_on;
}

PassRunner::PassRunner(ActivityTracker activity, BackgroundGate gate)
    : activity_(activity), gate_(std::move(gate)), shared_(std::make_shared<RunnerShared>(activity)) {
  for (auto& cell : cells_) cell = compute::make_cancel_flag();
}

void PassRunner::cancel(JobKind kind) const {
  // The flag is set before both wake-ups because the waiters read it again when roused: the
  // tracker's wake reaches a pass paused for the interface, the runner's condition one that waits
  // at the gate or in wait_until.
  cancel_cell(kind)->store(true, std::memory_order_release);
  activity_.wake();
  std::lock_guard lock(shared_->mutex);
  shared_->notify();
}

std::uint64_t PassRunner::epoch() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->epoch;
}

void PassRunner::next_epoch() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->epoch;
  // Called with the mutex held, in order of registration. A listener must not call a runner method
  // that locks, nor destroy an EpochListener, as the mutex is not recursive.
  for (const auto& [id, call] : shared_->epoch_listeners) call();
  shared_->notify();
}

EpochListener PassRunner::on_next_epoch(std::function<void()> call) {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t id = shared_->next_listener++;
  shared_->epoch_listeners.emplace(id, std::move(call));
  return EpochListener(shared_, id);
}

EpochListener::~EpochListener() {
  if (!shared_) return;
  // Listeners are called under this mutex, so once the destructor returns the call is not running
  // and will not run again.
  std::lock_guard lock(shared_->mutex);
  shared_->epoch_listeners.erase(id_);
}

std::optional<RunHold> PassRunner::try_hold(PassKind kind) {
  std::lock_guard lock(shared_->mutex);
  PassStatus& status = shared_->of(kind);
  if (status.running) return std::nullopt;
  // A fresh status, except for the count of passes still waiting in hold_when_free. They form no
  // queue: a caller of this method may get in ahead of them.
  status = PassStatus{true, false, status.waiting, {}};
  shared_->notify();
  return RunHold(shared_, kind);
}

std::optional<RunHold> PassRunner::hold_when_free(PassKind kind, std::uint64_t epoch) {
  std::unique_lock lock(shared_->mutex);
  PassStatus& status = shared_->of(kind);
  ++status.waiting;
  shared_->notify();
  // Ends when the flag is free or the epoch moves on; a cancel does not end it.
  shared_->changed.wait(lock, [&] { return !status.running || shared_->epoch != epoch; });
  --status.waiting;
  shared_->notify();
  if (shared_->epoch != epoch) return std::nullopt;
  // The mutex has been held since the predicate was found true, so of several waiters woken
  // together only one takes the flag.
  status = PassStatus{true, false, status.waiting, {}};
  return RunHold(shared_, kind);
}

PassStatus PassRunner::status(PassKind kind) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->of(kind);
}

bool PassRunner::wait_for_status(PassKind kind, const std::function<bool(const PassStatus&)>& pred,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return pred(shared_->of(kind)); });
}

Result<PassContext, Refusal> PassRunner::begin(const PassRequest& request) {
  auto refuse = [&](Refusal::Kind why, std::string detail = {}) {
    return fail(Refusal{why, request.kind, std::move(detail)});
  };
  std::optional<RunHold> hold;
  if (request.wait_for_flag) {
    hold = hold_when_free(request.kind, request.epoch ? *request.epoch : epoch());
    if (!hold) return refuse(Refusal::Kind::library_changed);
  } else {
    hold = try_hold(request.kind);
    if (!hold) return refuse(Refusal::Kind::busy);
  }
  // A wait for the flag has no limit: the library may have changed meanwhile,
  // and a pass meant for the old one must not run on the new one.
  if (request.epoch && epoch() != *request.epoch) return refuse(Refusal::Kind::library_changed);
  const CancelFlag& cancel = request.own_cancel ? request.own_cancel : cancel_cell(request.cancel);
  // Done only now, with the flag held: cleared earlier, it could wipe out a cancel meant for a
  // pass of this kind that still runs.
  cancel->store(false, std::memory_order_release);
  PassContext context(shared_, request.kind, std::move(*hold), cancel, request.events, request.pause_for_activity);

  if (request.pause_for_activity && gate_.applies()) {
    // The gate's permit is taken only here, and every pass that gives it back
    // (or is cancelled) notifies the condition: waiting on it sees each chance.
    std::unique_lock lock(shared_->mutex);
    std::optional<compute::Permits::Permit> permit;
    PassStatus& status = shared_->of(request.kind);
    status.paused = true;
    shared_->notify();
    // The predicate takes the permit itself, and tests the cancel first so that a cancelled pass
    // takes none. It is tried once before sleeping, so a free gate is passed at once.
    shared_->changed.wait(lock, [&] {
      if (compute::is_cancelled(cancel)) return true;
      permit = gate_.lock()->try_acquire();
      return permit.has_value();
    });
    status.paused = false;
    shared_->notify();
    // On this return the lock goes first, as it belongs to the inner block, and then the context,
    // whose destructor takes the same mutex.
    if (!permit) return refuse(Refusal::Kind::cancelled);
    context.gate_.emplace(std::move(*permit));
  }
  if (request.pause_for_activity && !context.may_go_on()) return refuse(Refusal::Kind::cancelled);

  // The lease comes last so that it is not kept from other devices while the pass waits at the
  // gate or for the interface.
  if (request.lease) {
    auto lease = request.lease->acquire(cancel);
    if (!lease && lease.error().held_by) return refuse(Refusal::Kind::held_elsewhere, *lease.error().held_by);
    if (!lease) return refuse(Refusal::Kind::no_lease, std::move(lease.error().error));
    context.lease_ = std::move(*lease);
  }
  return context;
}

void PassRunner::count_turn() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->turns;
  shared_->notify();
}

std::uint64_t PassRunner::turns_done() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->turns;
}

bool PassRunner::wait_for_turns(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // At least, not exactly: with 3 turns done, a wait for 2 succeeds at once.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->turns >= count; });
}

bool PassRunner::wait_until(std::chrono::steady_clock::time_point when, std::uint64_t epoch) const {
  std::unique_lock lock(shared_->mutex);
  // True when the time came with the epoch unchanged, false when the epoch moved, even if `when`
  // is already past.
  return !shared_->changed.wait_until(lock, when, [&] { return shared_->epoch != epoch; });
}

bool PassRunner::wait_until(std::chrono::steady_clock::time_point when, std::uint64_t epoch,
                            const CancelFlag& cancel) const {
  std::unique_lock lock(shared_->mutex);
  return !shared_->changed.wait_until(lock, when,
                                      [&] { return shared_->epoch != epoch || compute::is_cancelled(cancel); });
}

}  // namespace vornelic::jobs
