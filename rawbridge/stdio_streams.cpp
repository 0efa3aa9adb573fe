// Debian's static LibRaw is compiled as position-independent executable code:
// it reaches libc's `stderr` and `stdout` with relocations that a shared
// library cannot resolve against another library. The bridge therefore has
// its own two stream variables (hidden by the version script) that every
// reference inside it binds to, pointed at libc's streams as soon as the
// library is loaded. Only LibRaw's default callbacks and writers use them,
// and the bridge switches those off; they stay valid all the same.
#include <dlfcn.h>

#include <cstdio>

extern "C" {
FILE* stderr = nullptr;
FILE* stdout = nullptr;
}

namespace {

FILE* libc_stream(const char* name) {
  // Our own variables are local to this library, so the global scope finds
  // libc's.
  auto* slot = static_cast<FILE**>(dlsym(RTLD_DEFAULT, name));
  return slot != nullptr ? *slot : nullptr;
}

// Before any other initialiser of the library, including the C++ run time's.
__attribute__((constructor(101))) void bind_stdio_streams() {
  FILE* sink = std::fopen("/dev/null", "w");
  stderr = sink != nullptr ? sink : libc_stream("stderr");
  stdout = sink != nullptr ? sink : libc_stream("stdout");
}

}  // namespace
