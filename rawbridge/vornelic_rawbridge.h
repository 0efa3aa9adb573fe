/* The C interface of libvornelic_rawbridge.so, the program's camera RAW
 * decoder. The program loads the library at run time by name; both sides meet
 * only through these six functions, so neither depends on the other's
 * language run time, allocator or unwinding.
 *
 * Codes: 0 success, -1 failure with a message, -2 internal failure caught at
 * the boundary, -3 a required pointer is null (nothing done, `err` untouched).
 * Messages go into `err` (may be null) cut to `err_cap` - 1 bytes plus a NUL.
 * Buffers come back as (pointer, exact length) and go back through
 * vornelic_rawbridge_free_buffer with that same pair. */
#ifndef VORNELIC_RAWBRIDGE_H
#define VORNELIC_RAWBRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNELIC_RAWBRIDGE_ABI_VERSION 3

int32_t vornelic_rawbridge_abi_version(void);

/* Develops the RAW file to RGBA8, rows top to bottom without gaps. */
int32_t vornelic_rawbridge_decode(const uint8_t* data, size_t len, uint8_t** out_ptr,
                                  size_t* out_len, uint32_t* out_width, uint32_t* out_height,
                                  char* err, size_t err_cap);

/* The developed size, from the metadata alone; runs on the calling thread. */
int32_t vornelic_rawbridge_dimensions(const uint8_t* data, size_t len, uint32_t* out_width,
                                      uint32_t* out_height, char* err, size_t err_cap);

/* The largest embedded preview, as a JPEG file of quality 90. */
int32_t vornelic_rawbridge_preview(const uint8_t* data, size_t len, uint8_t** out_ptr,
                                   size_t* out_len, char* err, size_t err_cap);

void vornelic_rawbridge_free_buffer(uint8_t* ptr, size_t len);

/* Worker threads for decode and preview work; 0 counts as 1. */
int32_t vornelic_rawbridge_set_thread_limit(uint32_t threads);

typedef int32_t (*vornelic_rawbridge_abi_version_fn)(void);
typedef int32_t (*vornelic_rawbridge_decode_fn)(const uint8_t*, size_t, uint8_t**, size_t*,
                                                uint32_t*, uint32_t*, char*, size_t);
typedef int32_t (*vornelic_rawbridge_dimensions_fn)(const uint8_t*, size_t, uint32_t*, uint32_t*,
                                                    char*, size_t);
typedef int32_t (*vornelic_rawbridge_preview_fn)(const uint8_t*, size_t, uint8_t**, size_t*,
                                                 char*, size_t);
typedef void (*vornelic_rawbridge_free_buffer_fn)(uint8_t*, size_t);
typedef int32_t (*vornelic_rawbridge_set_thread_limit_fn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif
