#pragma once
// A byte buffer whose allocation is exactly its length, so that it can cross
// the C boundary as (pointer, length) and come back to be freed.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornelic::rawbridge {

struct ExactBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t len = 0;

  static ExactBuffer allocate(size_t len) {
    return ExactBuffer{std::make_unique_for_overwrite<uint8_t[]>(len), len};
  }
};

// Frees what ExactBuffer::allocate handed out (after release()).
inline void free_exact(uint8_t* ptr) { std::unique_ptr<uint8_t[]> owned(ptr); }

}  // namespace vornelic::rawbridge
