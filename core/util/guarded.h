#pragma once
// Guarded<T>: a value and the mutex that guards it, in one object, so the value can
// only be reached with the lock held. `lock()` gives a handle that holds the lock
// for as long as it lives; `with(fn)` runs fn on the value under the lock and
// returns what fn returns; `copy()` takes a snapshot.
#include <mutex>
#include <utility>

namespace vornelic::util {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Access to the value while the lock is held; neither copyable nor movable, so
  // the reference cannot outlive the lock by accident.
  template <typename V>
  class Handle {
   public:
    Handle(std::mutex& mutex, V& value) : lock_(mutex), value_(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    V& operator*() const { return value_; }
    V* operator->() const { return &value_; }

   private:
    std::lock_guard<std::mutex> lock_;
    V& value_;
  };

  [[nodiscard]] Handle<T> lock() { return Handle<T>(mutex_, value_); }
  [[nodiscard]] Handle<const T> lock() const { return Handle<const T>(mutex_, value_); }

  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard guard(mutex_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

  [[nodiscard]] T copy() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace vornelic::util
