/*
 * Turns a model file into a session in two steps, runtime first and model second, and keeps the
 * model store's record of load failures in line with the outcome.
 */
#include "core/model_session/ready_session.h"

#include "core/download/load_failures.h"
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
  // A runtime error returns here, before the model file is tried, so it is not recorded against
  // that file.
  const mlrt::Runtime* runtime = VORNELIC_TRY(ensure_runtime(set));
  auto session = mlrt::Session::from_file(*runtime, model, options);
  // The runtime is loaded, so a failure here is the model file's: the
  // feature's status shows it until the file changes.
  if (session) model_store::clear_load_failure(model);
  else if (session.error().kind == mlrt::ErrorKind::model_load_failed)
    model_store::record_load_failure(model, session.error().display());
  // Errors of other kinds pass through with the file's record neither written nor cleared.
  return session;
}

}  // namespace vornelic::model_session
