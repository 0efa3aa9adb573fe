// The six exported functions. Each checks its pointers, runs its work inside
// a guard that turns any escaping exception into code -2, copies a failure's
// message into the caller's buffer, and hands buffers out at their exact size.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "rawbridge/develop.h"
#include "rawbridge/pool.h"
#include "rawbridge/vornelic_rawbridge.h"

// C linkage keeps the names unmangled for the host, and default visibility exports them even when
// the build hides symbols.
#define VORNELIC_RAWBRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace vornelic::rawbridge {
namespace {

// kFailed comes with a message from the work itself, kInternal stands for a caught exception, and
// kNullArgument is returned before the guard is entered, leaving err untouched.
constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;
constexpr int32_t kInternal = -2;
constexpr int32_t kNullArgument = -3;

// Copies as much of the pieces as fits before a NUL; allocates nothing, so it
// is safe inside a handler for std::bad_alloc.
void write_error(char* err, size_t cap, std::string_view head, std::string_view tail = {}) {
  if (err == nullptr || cap == 0) return;
  // One byte is held back for the NUL. With cap 8, a long head fills 7 bytes, the tail gets none,
  // and the NUL lands at index 7.
  size_t room = cap - 1;
  size_t at = 0;
  for (std::string_view piece : {head, tail}) {
    const size_t n = std::min(room, piece.size());
    if (n == 0) continue;  // an empty view may hold no pointer, which memcpy must not get
    std::memcpy(err + at, piece.data(), n);
    at += n;
    room -= n;
  }
  err[at] = '\0';
}

// Passes the body's own return code through and maps whatever it throws to kInternal. Being
// noexcept, it lets no exception unwind into the C caller.
template <class Body>
int32_t guarded(char* err, size_t cap, Body&& body) noexcept {
  constexpr std::string_view kPanic = "panic in rawbridge: ";
  try {
    return body();
  } catch (const std::exception& e) {
    write_error(err, cap, kPanic, e.what());
  } catch (const char* text) {
    // A thrown char pointer may be null, and a string_view must not be built from one.
    write_error(err, cap, kPanic, text != nullptr ? text : "opaque panic payload");
  } catch (const std::string& text) {
    write_error(err, cap, kPanic, text);
  } catch (...) {
    write_error(err, cap, kPanic, "opaque panic payload");
  }
  return kInternal;
}

// For expected failures, whose text already carries its own prefix, so none is added here.
int32_t fail(char* err, size_t cap, const std::string& message) {
  write_error(err, cap, message);
  return kFailed;
}

}  // namespace
}  // namespace vornelic::rawbridge

using namespace vornelic::rawbridge;

VORNELIC_RAWBRIDGE_EXPORT int32_t vornelic_rawbridge_abi_version(void) {
  return VORNELIC_RAWBRIDGE_ABI_VERSION;
}

VORNELIC_RAWBRIDGE_EXPORT int32_t vornelic_rawbridge_decode(const uint8_t* data, size_t len,
                                                            uint8_t** out_ptr, size_t* out_len,
                                                            uint32_t* out_width,
                                                            uint32_t* out_height, char* err,
                                                            size_t err_cap) {
  // err is not checked here because write_error accepts null; such a caller simply gets the code
  // without a message.
  if (data == nullptr || out_ptr == nullptr || out_len == nullptr || out_width == nullptr ||
      out_height == nullptr) {
    return kNullArgument;
  }
  return guarded(err, err_cap, [&]() -> int32_t {
    auto developed = run_in_pool([&] { return develop(data, len); });
    // Outputs are written only after success, so on failure the caller's variables keep their old
    // values. The release comes last and hands ownership to the caller, who returns the buffer
    // through vornelic_rawbridge_free_buffer.
    if (!developed) return fail(err, err_cap, developed.error());
    *out_len = developed->rgba.len;
    *out_width = developed->width;
    *out_height = developed->height;
    *out_ptr = developed->rgba.data.release();
    return kOk;
  });
}

VORNELIC_RAWBRIDGE_EXPORT int32_t vornelic_rawbridge_dimensions(const uint8_t* data, size_t len,
                                                                uint32_t* out_width,
                                                                uint32_t* out_height, char* err,
                                                                size_t err_cap) {
  if (out_width == nullptr || data == nullptr || out_height == nullptr) return kNullArgument;
  return guarded(err, err_cap, [&]() -> int32_t {
    auto size = developed_size(data, len);  // never queued behind developments
    if (!size) return fail(err, err_cap, size.error());
    *out_width = size->width;
    *out_height = size->height;
    return kOk;
  });
}

VORNELIC_RAWBRIDGE_EXPORT int32_t vornelic_rawbridge_preview(const uint8_t* data, size_t len,
                                                             uint8_t** out_ptr, size_t* out_len,
                                                             char* err, size_t err_cap) {
  if (out_ptr == nullptr || data == nullptr || out_len == nullptr) return kNullArgument;
  return guarded(err, err_cap, [&]() -> int32_t {
    // Same hand-over as in decode: the lambda borrows data, so the input must stay valid until
    // this call returns, while the JPEG buffer becomes the caller's.
    auto jpeg = run_in_pool([&] { return extract_preview(data, len); });
    if (!jpeg) return fail(err, err_cap, jpeg.error());
    *out_len = jpeg->len;
    *out_ptr = jpeg->data.release();
    return kOk;
  });
}

VORNELIC_RAWBRIDGE_EXPORT void vornelic_rawbridge_free_buffer(uint8_t* ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  // Frees with delete[], so ptr must be one that decode or preview handed out, passed back once.
  free_exact(ptr);
}

VORNELIC_RAWBRIDGE_EXPORT int32_t vornelic_rawbridge_set_thread_limit(uint32_t threads) {
  // There is no message buffer, so an exception shows only as -2. When set_thread_limit marks the
  // pool state unusable and rethrows, this call gives -2 and later ones give -1. A limit of 0
  // counts as 1.
  return guarded(nullptr, 0, [&] { return set_thread_limit(threads); });
}
