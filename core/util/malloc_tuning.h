#pragma once
// Process-wide allocator setting, made once at program start.

namespace vornelic::util {

// Buffers of 256 KiB and more (an imported photo read whole, a decoded
// preview) always get pages of their own, returned when freed. Left to adapt,
// the allocator raises its threshold after the first such free and then keeps
// file-sized blocks in each thread's arena: with dozens of pool threads that
// held hundreds of MB during an import.
void keep_large_buffers_mapped();

}  // namespace vornelic::util
