#pragma once
// A violated internal invariant ends the process through the panic hook, which
// writes the panic log (installed by the program at start-up). Never used for
// errors that input can cause: those are values.
#include <source_location>
#include <string_view>

namespace vornelic {

using PanicHandler = void (*)(std::string_view message, const std::source_location& where);

// Installs the process-wide handler that runs before abort(); returns the old one.
PanicHandler set_panic_handler(PanicHandler handler);

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace vornelic

#define VORNELIC_PANIC(message) ::vornelic::panic((message))
#define VORNELIC_ASSERT(cond, message) \
  do {                                 \
    if (!(cond)) ::vornelic::panic((message)); \
  } while (0)
