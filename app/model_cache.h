#pragma once
// The session cache of the interactive features: one loaded engine per use,
// handed out as shared references. A cache holds at most one entry; a request
// whose key equals the entry's gets it again, any other key empties the cache
// and loads afresh. The cache's one-holder asynchronous lock is held from the
// key comparison through the whole load, so concurrent first requests load
// once; the load runs on the blocking pool, never on a task worker. A failed
// load leaves the cache empty (the next request tries again). An engine handed
// out stays valid for its holders after the cache replaced it.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/compute/permits.h"
#include "core/download/model_files.h"
#include "core/mlrt/error.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
#include "core/runtime/runtime.h"
#include "core/util/exception_text.h"
#include "core/util/result.h"

namespace vornelic::app::model_cache {

// The text of a load whose blocking task failed (threw) instead of returning.
inline constexpr std::string_view kLoadStopped = "the model load stopped: ";

// The usual key: the session settings, and what else decides which engine is
// built (the installed packs, a model file; std::monostate when nothing).
template <typename Feature = std::monostate>
struct EngineKey {
  mlrt::InferenceOptions options;
  Feature feature{};
  bool operator==(const EngineKey&) const = default;
};

template <typename Engine, typename Key>
class EngineCache {
 public:
  using Handle = std::shared_ptr<Engine>;
  using Loaded = Result<Handle, mlrt::Error>;

  EngineCache() : lock_(compute::Permits::create(1)) {}
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  // The engine for `key`: the held one when the keys are equal, else what
  // `load()` (-> Loaded, run on the blocking pool) builds. The loader's error
  // comes back unchanged.
  template <typename Load>
  runtime::Task<Loaded> get(Key key, Load load) {
    compute::Permits::Permit permit = co_await lock_->acquire();
    {
      std::lock_guard guard(entry_mutex_);
      if (engine_ && key_ == key) co_return engine_;
      key_.reset();
      engine_.reset();  // the old engine lives on with its holders
    }
    // A loader that throws is caught on its own thread: the coroutine sees a
    // value either way.
    std::function<Loaded()> task = [load = std::move(load)]() mutable -> Loaded {
      try {
        Loaded loaded = load();
        if (loaded && !*loaded) return stopped("the loader gave no engine");
        return loaded;
      } catch (...) {
        return stopped(util::exception_text(std::current_exception()));
      }
    };
    Loaded loaded = co_await runtime::run_blocking(std::move(task));
    if (!loaded) co_return loaded;
    std::lock_guard guard(entry_mutex_);
    key_ = std::move(key);
    engine_ = *loaded;
    co_return loaded;
  }

  // The key of the held entry, nullopt when empty.
  std::optional<Key> held_key() const {
    std::lock_guard guard(entry_mutex_);
    return engine_ ? key_ : std::nullopt;
  }
  // Requests queued behind the one holding the lock.
  std::size_t waiting() const { return lock_->waiting(); }

 private:
  static Loaded stopped(std::string why) {
    return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::string(kLoadStopped) + why));
  }

  std::shared_ptr<compute::Permits> lock_;
  mutable std::mutex entry_mutex_;  // the entry is changed under the lock, read by held_key too
  std::optional<Key> key_;
  Handle engine_;
};

// A plain session of one model file, for features whose engine is one session.
using SessionKey = EngineKey<std::filesystem::path>;
using SessionCache = EngineCache<mlrt::Session, SessionKey>;

// The cached session of the model file with these settings, or a new one
// (model_session::open_session on the blocking pool: the set's runtime checked,
// then the model loaded).
runtime::Task<Result<std::shared_ptr<mlrt::Session>, mlrt::Error>> session(SessionCache& cache,
                                                                           model_download::ModelSet set,
                                                                           std::filesystem::path model,
                                                                           mlrt::InferenceOptions options);

}  // namespace vornelic::app::model_cache
