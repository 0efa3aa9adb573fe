/*
 * Runs an analysis body as one or more attempts on the pass runner, each with its own request for
 * the library's lease. run_analysis_pass begins a context, calls the body and stops there unless
 * the lease reports a lost share; then it waits for the folder and goes round again, adding up
 * what the attempts did. The functions at the end pass results in and out through callbacks that
 * set_artifact_hand_off installs, and log a failure instead of returning it.
 */
#include "core/jobs/analysis_pass.h"

#include <mutex>

#include "core/library/library.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"

namespace vornelic::jobs {

namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::commands::ml";

// A job's share of the library's lease for one attempt; given back when the
// attempt ends.
class HeldLease final : public AnalysisLease {
 public:
  explicit HeldLease(library::ml_job::MlLease lease) : lease_(std::move(lease)) {}
  ~HeldLease() override { library::ml_job::release_ml_lease(std::move(lease_)); }
  bool lost_share() const override { return lease_.lost_share(); }

 private:
  library::ml_job::MlLease lease_;
};

// Never destroyed: passes on the runtime's blocking pool may outlive every
// static destructor.
std::mutex& hand_off_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
ArtifactHandOff& hand_off() {
  static auto* installed = new ArtifactHandOff;
  return *installed;
}

// Gives a copy, so the callbacks run without the lock and a long hand-off does not hold up another
// pass or an installation.
ArtifactHandOff current_hand_off() {
  std::lock_guard guard(hand_off_lock());
  return hand_off();
}

constexpr std::string_view log_text(derived::DerivedKind kind) {
  switch (kind) {
    case derived::DerivedKind::faces: return "Faces";
    case derived::DerivedKind::ocr: return "Ocr";
    case derived::DerivedKind::tags: return "Tags";
    case derived::DerivedKind::media_types: return "MediaTypes";
  }
  return "Faces";
}

// Stops at the top instead of wrapping round: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Result<std::unique_ptr<AnalysisLease>, LeaseRefusal> LibraryLease::acquire(const CancelFlag& cancel) {
  auto start = library::ml::begin_ml_job(library_, cancel);
  // PassRunner::begin turns a refusal without a device name into no_lease, and one with a name
  // into held_elsewhere.
  if (auto* failed = std::get_if<library::ml::Failed>(&start)) return fail(LeaseRefusal{std::nullopt, failed->error});
  if (auto* held = std::get_if<library::ml_job::HeldBy>(&start)) return fail(LeaseRefusal{held->device_name, {}});
  return std::unique_ptr<AnalysisLease>(std::make_unique<HeldLease>(std::get<library::ml_job::MlLease>(std::move(start))));
}

Result<AnalysisEnd, Refusal> run_analysis_pass(PassRunner& runner, library::Library& library, const AnalysisPass& pass,
                                               const AnalysisBody& body) {
  // Fixed once for all attempts: if another library is opened during an outage, the next begin
  // refuses instead of running on it.
  const std::uint64_t epoch = pass.epoch.value_or(runner.epoch());
  const CancelFlag& cancel = pass.own_cancel ? pass.own_cancel : runner.cancel_cell(pass.cancel);
  AnalysisEnd end;
  bool resumed = false;
  for (;;) {
    PassRequest request;
    request.kind = pass.kind;
    request.cancel = pass.cancel;
    request.events = pass.events;
    request.pause_for_activity = pass.pause_for_activity;
    request.lease = std::make_shared<LibraryLease>(library);
    request.own_cancel = pass.own_cancel;
    request.epoch = epoch;
    {
      // The context lives only inside this block. Its destructor gives back the lease, the gate
      // and the running flag before the wait for the share, so an outage does not hold up other
      // passes.
      auto context = runner.begin(request);
      if (!context) {
        const Refusal& refusal = context.error();
        if (refusal.kind == Refusal::Kind::held_elsewhere) {
          end.held_by = refusal.detail;
          return end;
        }
        if (refusal.kind == Refusal::Kind::cancelled) return end;
        // After an outage the acquisition may fail because the folder went again.
        if (!(resumed && refusal.kind == Refusal::Kind::no_lease && !library::share_link::probe(library)))
          return fail(refusal);
      } else {
        auto done = body(*context, resumed);
        // An error ends the whole pass and the total so far is not reported, so a body that wants
        // another attempt after a lost share has to return its count.
        if (!done) return fail(Refusal{Refusal::Kind::failed, pass.kind, std::move(done.error())});
        end.total = saturating_add(end.total, *done);
        const bool lost_share = context->lease() && context->lease()->lost_share();
        if (!lost_share) return end;
        // Cleared while the pass still counts as running: a cancel from the
        // moment it ends stops the wait below.
        cancel->store(false, std::memory_order_release);
      }
    }
    // The share went away under the pass: wait for it, then start again.
    auto still_current = [&] { return runner.epoch() == epoch; };
    // True once the step has run out, false early when the epoch changes or a cancel is seen.
    auto pause = [&](std::chrono::milliseconds step) {
      return runner.wait_until(std::chrono::steady_clock::now() + step, epoch, cancel);
    };
    if (!library::ml::wait_for_share(library, cancel, still_current, pause, pass.share_wait_step)) return end;
    resumed = true;
  }
}

void set_artifact_hand_off(ArtifactHandOff installed) {
  std::lock_guard guard(hand_off_lock());
  hand_off() = std::move(installed);
}

void ingest_before_job(library::Library& library, derived::DerivedKind kind) {
  const ArtifactHandOff store = current_hand_off();
  if (store.ingest)
    if (auto r = store.ingest(library, kind); !r)
      log::warn(kTarget, "derived: ingesting before a job failed",
                {{"error", r.error()}, {"kind", std::string(log_text(kind))}});
  // Reached even when ingesting failed or no callback for it is installed.
  export_artifacts(library, kind);
}

void export_artifacts(library::Library& library, derived::DerivedKind kind) {
  const ArtifactHandOff store = current_hand_off();
  if (!store.share) return;
  if (auto r = store.share(library, kind); !r)
    log::warn(kTarget, "derived: writing artifacts failed",
              {{"error", r.error()}, {"kind", std::string(log_text(kind))}});
}

}  // namespace vornelic::jobs
