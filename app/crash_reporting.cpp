/*
 * Stores the user's crash-report consent and sends pending reports from disk to the crash server.
 * An upload pass claims a flag in the shared state so that passes do not overlap, then goes
 * through the files one by one, deleting those that are sent or dropped and leaving the rest for a
 * later pass. The consent switch is read before a pass is queued and again before each report.
 */
#include "app/crash_reporting.h"

#include <fmt/format.h>

#include "app/http_client.h"
#include "app/paths.h"
#include "core/observability/log.h"
#include "core/observability/panic_hook.h"
#include "core/runtime/runtime.h"
#include "core/util/file_io.h"

namespace vornelic::app::crash_reporting {
namespace {

namespace fs = std::filesystem;
namespace hook = observability::panic_hook;
constexpr std::string_view kTarget = "vornelic_app_lib::commands::crash_reporting";
constexpr auto kTimeout = std::chrono::seconds(10);

// Clears the flag however upload_pending is left, by a return or an exception; otherwise no later
// pass could start.
struct RunningGuard {
  std::atomic<bool>& flag;
  ~RunningGuard() { flag.store(false); }
};

}  // namespace

std::string UploadSummary::text() const {
  return fmt::format("UploadSummary {{ sent: {}, kept: {}, dropped: {} }}", sent, kept, dropped);
}

Json consent_json(bool opt_in, bool prompted) {
  Json out = Json::object();
  out["opt_in"] = opt_in;
  out["prompted"] = prompted;
  return out;
}

Result<void, std::string> set_consent(LibraryState& state, bool opt_in) {
  // Taken before the change, since the rollback needs both old values.
  AppConfig before = state.config_snapshot();
  if (auto stored = state.set_crash_consent(opt_in, true); !stored) {
    (void)state.set_crash_consent(before.crash_reporting_opt_in, before.crash_reporting_prompted);
    return fail("failed to persist the crash-reporting preference: " + stored.error());
  }
  return {};
}

std::optional<UploadSummary> upload_pending(LibraryState& state) {
  bool expected = false;
  if (!state.crash_upload_running.compare_exchange_strong(expected, true)) return std::nullopt;
  // Must come after the exchange has succeeded. A guard made earlier would let a refused caller
  // clear the flag of the pass that is running.
  RunningGuard guard{state.crash_upload_running};

  fs::path pending = crash_dir() / "pending";
  std::string url = env_or_default(kCrashUrlVariable, kDefaultCrashBase) + "/v1/crash";
  UploadSummary summary;
  auto finish = [&] {
    log::info(kTarget, "crash report upload pass finished", {{"summary", summary.text()}});
    return summary;
  };
  auto client = HttpClient::create(kTimeout);
  // Without a client no report is touched, and the summary is all zeros.
  if (!client) return finish();

  std::error_code ec;
  for (const fs::path& path : hook::pending_reports(pending)) {
    // Turning the switch off during a pass stops it before the next report. The remaining files
    // stay on disk but are not counted as kept.
    if (!hook::crash_reporting_enabled().load()) break;
    auto bytes = util::read_file(path);
    if (!bytes) {
      fs::remove(path, ec);
      ++summary.dropped;
      continue;
    }
    // The limit itself is allowed: 65,536 bytes are sent, 65,537 are dropped.
    if (bytes->size() > kMaxUploadBytes) {
      log::warn(kTarget, "dropping oversized crash report", {{"path", path.string()}});
      fs::remove(path, ec);
      ++summary.dropped;
      continue;
    }
    auto response = client->post(url, "application/json",
                                 *bytes);
    if (!response) {
      log::warn(kTarget, "crash report upload failed; keeping it for later", {{"error", response.error()}, {"url", url}});
      ++summary.kept;
    } else if (response->status >= 200 && response->status <= 299) {
      fs::remove(path, ec);
      ++summary.sent;
    } else if (response->status == 400 || response->status == 413) {
      fs::remove(path, ec);
      ++summary.dropped;
    } else {
      ++summary.kept;
    }
  }
  return finish();
}

// The posted job holds only a reference to state, which must therefore outlive the job.
void spawn_upload_if_opted_in(LibraryState& state) {
  if (!hook::crash_reporting_enabled().load()) return;
  // Network and file work: on the blocking pool, not a task worker.
  asio::post(runtime::global().blocking_executor(), [&state] { (void)upload_pending(state); });
}

}  // namespace vornelic::app::crash_reporting
