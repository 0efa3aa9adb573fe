/*
 * Setting the threshold explicitly also switches off glibc's own dynamic adjustment.
 */
#include "core/util/malloc_tuning.h"

#include <malloc.h>

namespace vornelic::util {

void keep_large_buffers_mapped() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace vornelic::util
