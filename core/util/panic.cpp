/*
 * Reports through the handler in one atomic slot, or on stderr when it is null, then aborts even
 * if the handler returns.
 */
#include "core/util/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vornelic {
namespace {
std::atomic<PanicHandler> g_handler{nullptr};
}

PanicHandler set_panic_handler(PanicHandler handler) { return g_handler.exchange(handler); }

void panic(std::string_view message, const std::source_location& where) {
  if (auto handler = g_handler.load()) {
    handler(message, where);
  } else {
    // The precision bounds the read, as a string_view need not end in a zero byte.
    std::fprintf(stderr, "panic at %s:%u: %.*s\n", where.file_name(), where.line(),
                 static_cast<int>(message.size()), message.data());
  }
  std::abort();
}

}  // namespace vornelic
