/* Stand-ins for libvornelic_rawbridge.so that exercise the program's checks:
 * other interface versions, a bridge that fails everything, one that returns
 * a short buffer, one without free_buffer. Built in several variants by
 * tests/rawbridge_client/extra.cmake.
 *
 *   STUB_ABI         the version reported
 *   STUB_FAIL        every call fails with -1 and no message
 *   STUB_MALFORMED   decode reports 100x100 with a 4-byte buffer
 *   STUB_NO_FREE     vornelic_rawbridge_free_buffer is not exported
 *   STUB_NO_DIMENSIONS  vornelic_rawbridge_dimensions is not exported (ABI 2)
 *   STUB_FAIL_DECODE decode fails with "stub: develop failed"
 *
 * Otherwise decode gives a 3x2 image whose bytes count up from 0, preview
 * echoes its input and dimensions reports 6000x4000. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int stub_buffers_freed = 0;
EXPORT int stub_decode_calls = 0;
EXPORT int stub_preview_calls = 0;
EXPORT uint32_t stub_last_thread_limit = 0;

EXPORT int32_t vornelic_rawbridge_abi_version(void) { return STUB_ABI; }

#ifndef STUB_FAIL
static uint8_t* copy_of(const uint8_t* data, size_t len) {
  uint8_t* out = malloc(len ? len : 1);
  if (len) memcpy(out, data, len);
  return out;
}
#endif

EXPORT int32_t vornelic_rawbridge_decode(const uint8_t* data, size_t len, uint8_t** out_ptr,
                                         size_t* out_len, uint32_t* out_width,
                                         uint32_t* out_height, char* err, size_t err_cap) {
  (void)data, (void)len, (void)err, (void)err_cap;
  (void)out_ptr, (void)out_len, (void)out_width, (void)out_height;
  ++stub_decode_calls;
#ifdef STUB_FAIL
  return -1;
#elif defined(STUB_FAIL_DECODE)
  if (err != NULL && err_cap > 0) {
    const char* message = "stub: develop failed";
    size_t n = strlen(message) < err_cap - 1 ? strlen(message) : err_cap - 1;
    memcpy(err, message, n);
    err[n] = '\0';
  }
  return -1;
#elif defined(STUB_MALFORMED)
  *out_ptr = calloc(4, 1);
  *out_len = 4;
  *out_width = 100;
  *out_height = 100;
  return 0;
#else
  uint8_t* pixels = malloc(24);
  for (int i = 0; i < 24; ++i) pixels[i] = (uint8_t)i;
  *out_ptr = pixels;
  *out_len = 24;
  *out_width = 3;
  *out_height = 2;
  return 0;
#endif
}

#ifndef STUB_NO_DIMENSIONS
EXPORT int32_t vornelic_rawbridge_dimensions(const uint8_t* data, size_t len, uint32_t* out_width,
                                             uint32_t* out_height, char* err, size_t err_cap) {
  (void)data, (void)len, (void)err, (void)err_cap, (void)out_width, (void)out_height;
#ifdef STUB_FAIL
  return -1;
#else
  *out_width = 6000;
  *out_height = 4000;
  return 0;
#endif
}
#endif

EXPORT int32_t vornelic_rawbridge_preview(const uint8_t* data, size_t len, uint8_t** out_ptr,
                                          size_t* out_len, char* err, size_t err_cap) {
  (void)err, (void)err_cap;
  ++stub_preview_calls;
#ifdef STUB_FAIL
  (void)data, (void)len, (void)out_ptr, (void)out_len;
  return -1;
#else
  *out_ptr = copy_of(data, len);
  *out_len = len;
  return 0;
#endif
}

#ifndef STUB_NO_FREE
EXPORT void vornelic_rawbridge_free_buffer(uint8_t* ptr, size_t len) {
  if (ptr == NULL || len == 0) return;
  ++stub_buffers_freed;
  free(ptr);
}
#endif

EXPORT int32_t vornelic_rawbridge_set_thread_limit(uint32_t threads) {
  stub_last_thread_limit = threads;
#ifdef STUB_FAIL
  return -1;
#else
  return 0;
#endif
}
