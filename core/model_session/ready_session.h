#pragma once
// What a feature's model loader calls: the runtime of its model set checked and
// loaded, then a session of one model file with the shared session settings.
#include <filesystem>
#include <memory>

#include "core/download/model_files.h"
#include "core/mlrt/error.h"
#include "core/mlrt/options.h"
#include "core/mlrt/runtime.h"
#include "core/mlrt/session.h"
#include "core/util/result.h"

namespace vornelic::model_session {

// The models-folder candidate of the set: its folder joined with the runtime
// package's library name, or with "libonnxruntime.so" when it has none.
std::filesystem::path runtime_candidate(const model_download::ModelSet& set);

// mlrt::ensure_runtime with the set's models-folder candidate.
[[nodiscard]] Result<const mlrt::Runtime*, mlrt::Error> ensure_runtime(const model_download::ModelSet& set);

// A ready session of the model file (usually set.models_dir / a file of the set).
// Blocks (file tests, loading the library, reading the model): call it on the
// blocking pool.
[[nodiscard]] Result<std::shared_ptr<mlrt::Session>, mlrt::Error> open_session(const model_download::ModelSet& set,
                                                                              const std::filesystem::path& model,
                                                                              const mlrt::InferenceOptions& options);

}  // namespace vornelic::model_session
