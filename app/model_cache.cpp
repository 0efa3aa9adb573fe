/*
 * Joins the session cache to the opening of a model file: settings and path form the key, and the
 * opening travels as a closure that runs only on a miss.
 */
#include "app/model_cache.h"

#include "core/model_session/ready_session.h"

namespace vornelic::app::model_cache {

Result<std::shared_ptr<mlrt::Session>, mlrt::Error> session(SessionCache& cache, model_download::ModelSet set,
                                                            std::filesystem::path model,
                                                            mlrt::InferenceOptions options) {
  // The key copies the path before the closure below moves it away.
  SessionKey key{options, model};
  std::function<SessionCache::Loaded()> load = [set = std::move(set), model = std::move(model), options] {
    return model_session::open_session(set, model, options);
  };
  return cache.get(std::move(key), std::move(load));
}

}  // namespace vornelic::app::model_cache
