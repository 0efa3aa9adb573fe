#pragma once
// One call of the text recognition pass through the analysis pass entry: its
// kind's run flag, a fresh cancel cell, a quiet interface and the library's
// analysis lease around each run of the driver. Each run gets the engine,
// takes in other devices' texts before its first batch and shares this
// device's after every batch; when the library folder stops answering the call
// waits for it and runs the driver again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/pass_runner.h"
#include "core/ocr/indexer.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::ocr {

// The pass's engine, asked for under the lease at the start of each run; its
// error text ends the call.
using EngineSource = std::function<Result<std::shared_ptr<const OcrEngine>, std::string>()>;

struct PassCall {
  std::optional<std::int64_t> imported_since{};
  jobs::EventSink events{};
  indexer::PhotoDecoder decoder{};  // empty: load_image
  std::function<void(std::string_view)> at_stage{};  // crash tests
};

// Photos finished in the call (saturating). 0 without a run: a pass of this
// kind is running, another device holds the lease, or it was cancelled first.
// Blocking, on a blocking-pool thread.
[[nodiscard]] Result<std::uint32_t, std::string> run_ocr_pass(jobs::PassRunner& runner,
                                                              const std::shared_ptr<library::Library>& library,
                                                              const EngineSource& engine, const PassCall& call);

}  // namespace vornelic::ocr
