/*
 * Tracks the startup steps, derives one outcome from them and sends a snapshot to the subscriber
 * after each update. Reports from the page and observations by the backend both change the tracker
 * under its lock and publish before letting go. Once handed over, the steps stay frozen until a
 * reset. WatchdogClock polls the snapshots, and it can fail the starting step or ask for the
 * hand-over.
 */
#include "app/boot_state.h"

#include <fmt/format.h>

#include "app/args.h"
#include "core/observability/log.h"

namespace vornelic::app {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::commands::boot";
constexpr std::string_view kStateNames[] = {"pending", "running", "done", "skipped", "failed"};
constexpr std::string_view kReportKinds[] = {"done", "failed"};
// Indexed by the step's number, so the order must follow BootStep.
constexpr std::string_view kCamelNames[] = {"Starting", "OpenLibrary", "MigrateDatabase", "RepairDetails",
                                            "LoadLibraryData"};

StepState running() { return {StepState::Kind::running}; }
StepState failed(BootFailure f) { return {StepState::Kind::failed, f}; }

BootFailure failure_of(BootStep step) {
  switch (step) {
    case BootStep::starting: return BootFailure::main_window_unresponsive;
    case BootStep::migrate_database: return BootFailure::migration_failed;
    case BootStep::load_library_data: return BootFailure::load_failed;
    // Steps without a failure of their own are reported as a library that could not be opened.
    default: return BootFailure::library_open_failed;
  }
}

std::size_t idx(BootStep s) { return static_cast<std::size_t>(s); }

}  // namespace

std::string_view to_string(BootOutcome outcome) {
  switch (outcome) {
    case BootOutcome::in_progress: return "in_progress";
    case BootOutcome::ready: return "ready";
    case BootOutcome::failed: return "failed";
    case BootOutcome::handed_over: return "handed_over";
  }
  return "in_progress";
}

// `failure` appears only on a failed step, and `detail` only when there is text for it.
Json to_json(const StepState& state) {
  Json out = Json::object();
  out["kind"] = kStateNames[static_cast<std::size_t>(state.kind)];
  if (state.kind == StepState::Kind::failed) {
    out["failure"] = kBootFailureNames[static_cast<std::size_t>(state.failure)];
    if (!state.detail.empty()) out["detail"] = state.detail;
  }
  return out;
}

Json report_json(const BootSnapshot& snapshot) {
  Json steps = Json::array();
  for (std::size_t i = 0; i < kBootStepCount; ++i) {
    Json entry = Json::object();
    entry["step"] = kBootStepNames[i];
    entry["state"] = to_json(snapshot.steps[i]);
    steps.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["steps"] = std::move(steps);
  out["outcome"] = to_string(snapshot.outcome);
  return out;
}

// {"kind":"done"} is complete by itself, and a `failure` beside it is ignored. With "failed", the
// failure's position in kBootFailureNames becomes the enum value, so that table and BootFailure
// must keep the same order.
Result<StepReport, std::string> read_step_report(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum StepReport"));
  auto kind = value.find("kind");
  if (kind == value.end()) return fail(std::string("missing field `kind`"));
  if (!kind->is_string()) return fail(invalid_type(*kind, "variant identifier"));
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "done") return StepReport{true};
  if (name != "failed") return fail(unknown_variant(name, kReportKinds));
  auto failure = value.find("failure");
  if (failure == value.end()) return fail(std::string("missing field `failure`"));
  auto index = VORNELIC_TRY(read_enum(*failure, kBootFailureNames));
  return StepReport{false, static_cast<BootFailure>(index)};
}

BootState::BootState() : tracker_(initial()) {}

BootState::Tracker BootState::initial() {
  Tracker t;
  t.steps[idx(BootStep::starting)] = running();
  return t;
}

BootSnapshot BootState::snapshot_of(const Tracker& t) {
  BootSnapshot s;
  s.steps = t.steps;
  bool any_failed = false, all_finished = true;
  for (const auto& step : t.steps) {
    any_failed |= step.kind == StepState::Kind::failed;
    all_finished &= step.finished();
  }
  // The order of the tests is the precedence: a hand-over hides failures, and one failed step
  // outweighs any number of finished ones.
  if (t.handed_over)
    s.outcome = BootOutcome::handed_over;
  else if (any_failed)
    s.outcome = BootOutcome::failed;
  else if (all_finished)
    s.outcome = BootOutcome::ready;
  else
    s.outcome = BootOutcome::in_progress;
  return s;
}

BootSnapshot BootState::snapshot() const {
  std::lock_guard guard(tracker_lock_);
  return snapshot_of(tracker_);
}

// The caller must hold tracker_lock_, which also keeps snapshots going out in the order of the
// changes. subscriber_lock_ is taken second; taking the two the other way round elsewhere could
// deadlock. A failed delivery is only logged and does not undo the change.
void BootState::publish_locked() {
  Json report = report_json(snapshot_of(tracker_));
  std::lock_guard guard(subscriber_lock_);
  if (!subscriber_) return;
  if (auto sent = subscriber_->send(report); !sent)
    log::debug(kTarget, "boot snapshot not delivered to the splash", {{"error", sent.error()}});
}

void BootState::subscribe(Channel channel) {
  std::lock_guard tracker(tracker_lock_);
  {
    // Released at the end of this block because publish_locked takes the same lock again.
    // Publishing straight away gives a new subscriber the current state without waiting for the
    // next change.
    std::lock_guard guard(subscriber_lock_);
    subscriber_ = std::move(channel);
  }
  publish_locked();
}

Result<void, std::string> BootState::apply_report(BootStep step, StepReport report) {
  std::lock_guard guard(tracker_lock_);
  // Only these two steps can be reported from outside. A report for any other is refused, though
  // the unchanged snapshot is still sent.
  if (step != BootStep::starting && step != BootStep::load_library_data) {
    publish_locked();
    return fail(fmt::format("the {} startup step is observed by the backend and cannot be reported",
                            kCamelNames[idx(step)]));
  }
  // After the hand-over a report is accepted but changes nothing.
  if (!tracker_.handed_over) tracker_.steps[idx(step)] = report.done ? StepState{StepState::Kind::done} : failed(report.failure);
  publish_locked();
  return {};
}

// Finishing a step starts the one after it, but only if that is still pending. Done for
// open_library sets migrate_database running, while a next step that has already finished or
// failed keeps its state. The last step has no successor, hence the bounds check.
void BootState::observe_step(BootStep step) {
  std::lock_guard guard(tracker_lock_);
  if (!tracker_.handed_over) {
    tracker_.steps[idx(step)] = StepState{StepState::Kind::done};
    std::size_t next = idx(step) + 1;
    if (next < kBootStepCount && tracker_.steps[next].kind == StepState::Kind::pending) tracker_.steps[next] = running();
  }
  publish_locked();
}

void BootState::begin_library_steps() {
  std::lock_guard guard(tracker_lock_);
  auto& open = tracker_.steps[idx(BootStep::open_library)];
  // Only a pending step is started, so a repeated call cannot set a finished one back to running.
  if (!tracker_.handed_over && open.kind == StepState::Kind::pending) open = running();
  publish_locked();
}

// Overwrites whatever state the library steps had, failures included; the starting step is left
// alone.
void BootState::skip_library_steps() {
  std::lock_guard guard(tracker_lock_);
  if (!tracker_.handed_over)
    for (std::size_t i = idx(BootStep::open_library); i < kBootStepCount; ++i)
      tracker_.steps[i] = StepState{StepState::Kind::skipped};
  publish_locked();
}

// Fails just the first running step from open_library on, with the reason failure_of gives for it.
// If none is running, the detail is dropped.
void BootState::fail_running_library_step(std::string detail) {
  std::lock_guard guard(tracker_lock_);
  if (!tracker_.handed_over) {
    for (std::size_t i = idx(BootStep::open_library); i < kBootStepCount; ++i) {
      if (tracker_.steps[i].kind == StepState::Kind::running) {
        tracker_.steps[i] = failed(failure_of(static_cast<BootStep>(i)));
        tracker_.steps[i].detail = std::move(detail);
        break;
      }
    }
  }
  publish_locked();
}

void BootState::mark_handed_over() {
  std::lock_guard guard(tracker_lock_);
  tracker_.handed_over = true;
  publish_locked();
}

// Replaces the whole tracker, the hand-over mark included, but keeps the subscriber, who is sent
// the fresh state. The raised count tells WatchdogClock to start its times again.
void BootState::reset() {
  std::lock_guard guard(tracker_lock_);
  tracker_ = initial();
  resets_.fetch_add(1);
  publish_locked();
}

void BootState::fail_starting_unresponsive() {
  std::lock_guard guard(tracker_lock_);
  auto& starting = tracker_.steps[idx(BootStep::starting)];
  // poll decided on a snapshot whose lock is already released, so the state is tested again here
  // in case the step finished or a hand-over came in between.
  if (!tracker_.handed_over && !starting.finished()) starting = failed(BootFailure::main_window_unresponsive);
  publish_locked();
}

WatchdogClock::Action WatchdogClock::poll(BootState& state, Clock::time_point now) {
  // A retry starts the boot anew: without a fresh clock a retry after 15 s
  // would fail at once and one after 59 s would force the hand-over.
  if (auto resets = state.resets(); resets != seen_resets_) {
    seen_resets_ = resets;
    start_ = now;
    ready_since_.reset();
  }
  // Fractions are cut off, so "> 2" is met from 3 seconds on and "> 59" from 60; 2.9 seconds
  // counts as 2.
  auto whole_secs = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  BootSnapshot snap = state.snapshot();
  switch (snap.outcome) {
    case BootOutcome::handed_over: return Action::end;
    // A failed boot is not handed over by the clock, however long it lasts; polling goes on so
    // that a retry is seen.
    case BootOutcome::failed: ready_since_.reset(); return Action::keep_polling;
    case BootOutcome::ready:
      // Ready must hold without a break for the short wait to run out, since the other polled
      // outcomes clear this mark.
      if (!ready_since_) ready_since_ = now;
      if (whole_secs(now - *ready_since_) > 2 || whole_secs(now - start_) > 59) return Action::hand_over;
      return Action::keep_polling;
    case BootOutcome::in_progress:
      ready_since_.reset();
      if (whole_secs(now - start_) > 59) return Action::hand_over;
      // From 15 seconds on, an unfinished starting step is failed, and the next poll then sees the
      // failed outcome. If starting has finished but other steps are slow, only the 60-second
      // limit applies.
      if (whole_secs(now - start_) >= 15 && !snap.steps[idx(BootStep::starting)].finished()) {
        log::warn(kTarget, "the main window never reported starting; failing startup");
        state.fail_starting_unresponsive();
      }
      return Action::keep_polling;
  }
  return Action::keep_polling;
}

}  // namespace vornelic::app
