#pragma once
// Work for the GTK main thread, where every web view and request object lives.
#include <glib.h>

#include <utility>

namespace vornelic::app::shell {

// Queues f on the main thread without waiting. f may be move-only; it is
// destroyed with the queued job, run or not.
template <typename F>
void post_main(F f) {
  auto* job = new F(std::move(f));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
}

// A GObject reference held for a queued job and dropped with it.
template <typename T>
class HeldRef {
 public:
  explicit HeldRef(T* object) : object_(object) { g_object_ref(object_); }
  HeldRef(HeldRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  HeldRef& operator=(HeldRef&&) = delete;
  ~HeldRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_;
};

}  // namespace vornelic::app::shell
