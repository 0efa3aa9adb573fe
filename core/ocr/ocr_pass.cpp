#include "core/ocr/ocr_pass.h"

#include <chrono>
#include <limits>
#include <thread>
#include <variant>

#include "core/jobs/scan_progress.h"
#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "core/library/share_link.h"
#include "core/ocr/load_image.h"

namespace vornelic::ocr {
namespace {

constexpr auto kShareRetry = std::chrono::seconds(2);

std::int64_t now_ms(const library::Library& library) {
  const std::uint64_t ms = library.clock->now_ms();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

struct Run {
  std::uint32_t finished = 0;
  bool share_unanswered = false;
};

}  // namespace

Result<std::uint32_t, std::string> run_ocr_pass(jobs::PassRunner& runner,
                                                const std::shared_ptr<library::Library>& library,
                                                const std::shared_ptr<const OcrEngine>& engine, const PassCall& call) {
  const indexer::PhotoDecoder decoder =
      call.decoder ? call.decoder : indexer::PhotoDecoder([](const std::filesystem::path& root,
                                                             std::string_view relative, std::uint32_t orientation) {
        return load_image(root, relative, orientation);
      });
  jobs::PassRequest request;
  request.kind = jobs::PassKind::ocr;
  request.cancel = jobs::JobKind::ocr_scan;
  request.events = call.events;
  request.pause_for_activity = true;
  std::uint32_t total = 0;
  for (;;) {
    auto ran = runner.run(request, [&](jobs::PassContext& pass) -> Result<Run, std::string> {
      auto lease = library::ml_job::acquire_ml_lease(*library, pass.cancel());
      if (!lease) return fail(lease.error().display());
      if (std::holds_alternative<library::ml_job::HeldBy>(*lease)) return Run{};
      indexer::OcrIndexConfig config = indexer::job_input(*library);
      config.imported_since = call.imported_since;
      auto result = indexer::ocr_pass_job(config, library->pool, engine, decoder, pass, now_ms(*library));
      library::ml_job::release_ml_lease(std::get<library::ml_job::MlLease>(std::move(*lease)));
      if (!result) return fail(std::move(result.error()));
      return Run{result->finished, result->share_unanswered};
    });
    if (!ran) {
      // Busy, cancelled before it began, or another library: nothing ran.
      if (ran.error().kind == jobs::Refusal::Kind::no_lease) return fail(ran.error().display());
      return total;
    }
    if (!*ran) return fail(std::move(ran->error()));
    total = jobs::saturating_add(total, (*ran)->finished);
    if (!(*ran)->share_unanswered) return total;
    // Wait for the folder; a cancel ends the call.
    const compute::CancelFlag& cancel = runner.cancel_cell(jobs::JobKind::ocr_scan);
    cancel->store(false);
    while (!library::share_link::probe(*library)) {
      std::this_thread::sleep_for(kShareRetry);
      if (compute::is_cancelled(cancel)) return total;
    }
  }
}

}  // namespace vornelic::ocr
