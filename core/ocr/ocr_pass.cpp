/*
 * Carries out one call of the text recognition pass. It fills in a request for the analysis pass
 * runner and gives it a callback that fetches the engine, takes in shared texts, runs the driver
 * and exports after each batch. The runner's end is then turned into a count of photos, zero when
 * the pass was refused for an ordinary reason, or an error text.
 */
#include "core/ocr/ocr_pass.h"

#include <limits>

#include "core/jobs/analysis_pass.h"
#include "core/jobs/scan_progress.h"
#include "core/library/library.h"
#include "core/ocr/load_image.h"

namespace vornelic::ocr {
namespace {

std::int64_t now_ms(const library::Library& library) {
  const std::uint64_t ms = library.clock->now_ms();
  // A clock value too large for a signed 64-bit number is held at the maximum, as a plain cast
  // would turn it negative.
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

}  // namespace

Result<std::uint32_t, std::string> run_ocr_pass(jobs::PassRunner& runner,
                                                const std::shared_ptr<library::Library>& library,
                                                const EngineSource& engine, const PassCall& call) {
  const indexer::PhotoDecoder decoder =
      call.decoder ? call.decoder : indexer::PhotoDecoder([](const std::filesystem::path& root,
                                                             std::string_view relative, std::uint32_t orientation) {
        return load_image(root, relative, orientation);
      });
  jobs::AnalysisPass request;
  request.kind = jobs::PassKind::ocr;
  request.cancel = jobs::JobKind::ocr_scan;
  request.events = call.events;
  request.epoch = runner.epoch();
  auto end = jobs::run_analysis_pass(
      runner, *library, request, [&](jobs::PassContext& pass, bool) -> Result<std::uint64_t, std::string> {
        auto got = engine();
        // Without an engine the run ends here, before anything is taken in or any photo is read.
        if (!got) return fail(std::move(got.error()));
        // Comes before the driver so that its pending count and first batch see the catalog after
        // other devices' texts were taken in.
        jobs::ingest_before_job(*library, derived::DerivedKind::ocr);
        indexer::OcrIndexConfig config = indexer::job_input(*library);
        config.imported_since = call.imported_since;
        config.at_stage = call.at_stage;
        // The time is taken once per run, so all pages stored by one run carry the same scan time
        // and a repeated run gets a new one.
        auto result = indexer::ocr_pass_job(config, library->pool, *got, decoder, pass, now_ms(*library),
                                            [&] { jobs::export_artifacts(*library, derived::DerivedKind::ocr); });
        if (!result) return fail(std::move(result.error()));
        return std::uint64_t{result->finished};
      });
  if (!end) {
    // Another text pass, another library, cancelled first: nothing ran.
    const auto kind = end.error().kind;
    // These refusals are normal outcomes and not errors for the caller, which sees the same zero
    // as from a run that found nothing pending.
    if (kind == jobs::Refusal::Kind::busy || kind == jobs::Refusal::Kind::library_changed ||
        kind == jobs::Refusal::Kind::cancelled || kind == jobs::Refusal::Kind::held_elsewhere)
      return 0u;
    if (kind == jobs::Refusal::Kind::failed) return fail(std::move(end.error().detail));
    return fail(end.error().display());
  }
  // Brings the 64-bit total down to 32 bits by saturating: 70 stays 70, and a total above
  // 4294967295 is returned as that maximum.
  return jobs::saturating_add(std::uint32_t{0}, end->total);
}

}  // namespace vornelic::ocr
