#pragma once
// The session cache of the interactive features: one loaded engine per use,
// handed out as shared references. A cache holds at most one entry; a request
// whose key equals the entry's gets it again, any other key empties the cache
// and loads afresh. The cache's lock is held from the key comparison through
// the whole load, so concurrent first requests load once; the load runs on the
// requesting thread (a blocking-pool thread or a worker, never a task worker),
// which therefore never waits for a thread of its own pool. A failed load
// leaves the cache empty (the next request tries again). An engine handed out
// stays valid for its holders after the cache replaced it.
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

#include "core/download/model_files.h"
#include "core/mlrt/error.h"
#include "core/mlrt/options.h"
#include "core/mlrt/session.h"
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

  EngineCache() = default;
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  // The engine for `key`: the held one when the keys are equal, else what
  // `load()` (-> Loaded, run here) builds. The loader's error comes back
  // unchanged; a loader that throws gives kLoadStopped with its text.
  template <typename Load>
  Loaded get(Key key, Load load) {
    std::unique_lock permit = take_turn();
    {
      std::lock_guard guard(entry_mutex_);
      if (engine_ && key_ == key) return engine_;
      key_.reset();
      engine_.reset();  // the old engine lives on with its holders
    }
    Loaded loaded = [&]() -> Loaded {
      try {
        Loaded made = load();
        if (made && !*made) return stopped("the loader gave no engine");
        return made;
      } catch (...) {
        return stopped(util::exception_text(std::current_exception()));
      }
    }();
    if (!loaded) return loaded;
    std::lock_guard guard(entry_mutex_);
    key_ = std::move(key);
    engine_ = *loaded;
    return loaded;
  }

  // The key of the held entry, nullopt when empty.
  std::optional<Key> held_key() const {
    std::lock_guard guard(entry_mutex_);
    return engine_ ? key_ : std::nullopt;
  }
  // Requests queued behind the one holding the lock.
  std::size_t waiting() const {
    std::lock_guard guard(entry_mutex_);
    return waiting_;
  }

 private:
  static Loaded stopped(std::string why) {
    return fail(mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::string(kLoadStopped) + why));
  }

  std::unique_lock<std::mutex> take_turn() {
    std::unique_lock permit(load_mutex_, std::try_to_lock);
    if (permit.owns_lock()) return permit;
    {
      std::lock_guard guard(entry_mutex_);
      ++waiting_;
    }
    permit.lock();
    std::lock_guard guard(entry_mutex_);
    --waiting_;
    return permit;
  }

  std::mutex load_mutex_;           // held from the key comparison through the load
  mutable std::mutex entry_mutex_;  // guards the entry and the count of waiters
  std::size_t waiting_ = 0;  // the entry is changed under the lock, read by held_key too
  std::optional<Key> key_;
  Handle engine_;
};

// A plain session of one model file, for features whose engine is one session.
using SessionKey = EngineKey<std::filesystem::path>;
using SessionCache = EngineCache<mlrt::Session, SessionKey>;

// The cached session of the model file with these settings, or a new one
// (model_session::open_session here: the set's runtime checked, then the model
// loaded).
Result<std::shared_ptr<mlrt::Session>, mlrt::Error> session(SessionCache& cache, model_download::ModelSet set,
                                                            std::filesystem::path model,
                                                            mlrt::InferenceOptions options);

}  // namespace vornelic::app::model_cache
