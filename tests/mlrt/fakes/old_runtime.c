/* A runtime library of an older version: the entry point is there, but it
   offers only APIs up to 13, so asking for 26 gives NULL. */
#include <stddef.h>
#include <stdint.h>

struct api_base {
  const void* (*get_api)(uint32_t version);
  const char* (*version_string)(void);
};

static const void* table[420];

static const void* get_api(uint32_t version) { return version <= 13 ? (const void*)table : NULL; }
static const char* version_string(void) { return "1.13.1"; }

static const struct api_base base = {get_api, version_string};

const struct api_base* OrtGetApiBase(void) { return &base; }
