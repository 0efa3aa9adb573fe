#pragma once
// One call of the text recognition pass on the pass runner: its kind's run
// flag, a fresh cancel cell, a quiet interface, the library's analysis lease
// around each run of the driver; when the library folder stops answering the
// call waits for it (every 2 s) and runs the driver again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/jobs/pass_runner.h"
#include "core/ocr/indexer.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::ocr {

struct PassCall {
  std::optional<std::int64_t> imported_since{};
  jobs::EventSink events{};
  indexer::PhotoDecoder decoder{};  // empty: load_image
};

// Photos finished in the call (saturating). 0 without a run: a pass of this
// kind is running, another device holds the lease, or it was cancelled first.
[[nodiscard]] Result<std::uint32_t, std::string> run_ocr_pass(jobs::PassRunner& runner,
                                                              const std::shared_ptr<library::Library>& library,
                                                              const std::shared_ptr<const OcrEngine>& engine,
                                                              const PassCall& call);

}  // namespace vornelic::ocr
