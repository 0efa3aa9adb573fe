#include "core/model_session/ready_session.h"

#include "core/mlrt/locate.h"

namespace vornelic::model_session {

std::filesystem::path runtime_candidate(const model_download::ModelSet& set) {
  return set.models_dir / (set.runtime ? std::filesystem::path(set.runtime->library_name)
                                       : std::filesystem::path(mlrt::kRuntimeLibraryName));
}

Result<const mlrt::Runtime*, mlrt::Error> ensure_runtime(const model_download::ModelSet& set) {
  return mlrt::ensure_runtime(runtime_candidate(set));
}

Result<std::shared_ptr<mlrt::Session>, mlrt::Error> open_session(const model_download::ModelSet& set,
                                                                const std::filesystem::path& model,
                                                                const mlrt::InferenceOptions& options) {
  const mlrt::Runtime* runtime = VORNELIC_TRY(ensure_runtime(set));
  return mlrt::Session::from_file(*runtime, model, options);
}

}  // namespace vornelic::model_session
