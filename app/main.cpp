// vornelic-app: the desktop program.
#include "app/shell/run.h"
#include "core/derived/export.h"
#include "core/derived/ingest.h"
#include "core/jobs/analysis_pass.h"
#include "core/util/malloc_tuning.h"

int main(int argc, char** argv) {
  vornelic::util::keep_large_buffers_mapped();
  // Other devices' analysis results come in before each pass of the kind, and
  // this device's go out after it.
  vornelic::jobs::set_artifact_hand_off({
      .ingest = [](vornelic::library::Library& library,
                   vornelic::derived::DerivedKind kind) -> vornelic::Result<void, std::string> {
        auto counts = vornelic::derived::ingest::ingest_kind(library, kind);
        if (!counts) return std::unexpected(counts.error().display());
        return {};
      },
      .share = [](vornelic::library::Library& library,
                  vornelic::derived::DerivedKind kind) -> vornelic::Result<void, std::string> {
        auto counts = vornelic::derived::exports::export_pending(library, kind);
        if (!counts) return std::unexpected(counts.error().display());
        return {};
      },
  });
  vornelic::app::run(argc, argv);
}
