#pragma once
// The one entry of every analysis pass (faces, text, tags, media types): the
// pass runs on the pass runner under the library's analysis lease, and starts
// again when the library folder stopped answering under it and answers again.
//
// A pass's body is one attempt: it works through what is pending, checking
// `pass.may_go_on()` between items (false once it is cancelled: by job_cancel,
// by the lease lost to another device, or by the share going away), and
// returns how many items it did. It calls ingest_before_job and
// export_artifacts around its work where its own order says.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/derived/derived_kind.h"
#include "core/jobs/pass_runner.h"
#include "core/library/ml_job.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::jobs {

// The library's lease as the runner takes it for one pass.
class LibraryLease final : public LeaseHook {
 public:
  explicit LibraryLease(library::Library& library) : library_(library) {}
  Result<std::unique_ptr<AnalysisLease>, LeaseRefusal> acquire(const CancelFlag& cancel) override;

 private:
  library::Library& library_;
};

struct AnalysisPass {
  PassKind kind = PassKind::faces;
  JobKind cancel = JobKind::face_scan;  // the cell job_cancel raises for it
  EventSink events{};
  // The runner's epoch the library belongs to; none: the current one.
  std::optional<std::uint64_t> epoch{};
  // Through the background turn and the pause for a busy interface.
  bool pause_for_activity = true;
  // A pass job_cancel does not reach (the media-type pass): its own flag.
  CancelFlag own_cancel{};
  std::chrono::milliseconds share_wait_step = library::ml::kShareWaitStep;
};

struct AnalysisEnd {
  std::uint64_t total = 0;  // what the attempts did, saturating
  // Another device held the lease: that attempt did nothing.
  std::optional<std::string> held_by{};
  bool operator==(const AnalysisEnd&) const = default;
};

// One attempt; `resumed` is true after the share came back.
using AnalysisBody = std::function<Result<std::uint64_t, std::string>(PassContext& pass, bool resumed)>;

// Blocking, on a blocking-pool thread. Refusals: busy (another pass of the kind
// runs), library_changed, no_lease (the acquisition failed: its text), failed
// (the body's error). A pass cancelled before or between attempts ends with
// what it did.
[[nodiscard]] Result<AnalysisEnd, Refusal> run_analysis_pass(PassRunner& runner, library::Library& library,
                                                             const AnalysisPass& pass, const AnalysisBody& body);

// How analysis results reach the share and other devices' results come in. The
// derived results store fills it in at start-up; until then there is nothing to
// hand off. Both report failures as the LibraryError's display text.
struct ArtifactHandOff {
  std::function<Result<void, std::string>(library::Library&, derived::DerivedKind)> ingest{};
  std::function<Result<void, std::string>(library::Library&, derived::DerivedKind)> share{};
};
void set_artifact_hand_off(ArtifactHandOff hand_off);

// Before a pass: the other devices' results of the kind come in, then this
// device's earlier ones go out. Failures are logged, never returned.
void ingest_before_job(library::Library& library, derived::DerivedKind kind);
// After a pass: this device's new results of the kind go out. Failures are logged.
void export_artifacts(library::Library& library, derived::DerivedKind kind);

}  // namespace vornelic::jobs
