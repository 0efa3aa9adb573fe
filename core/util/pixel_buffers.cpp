#include "core/util/pixel_buffers.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vornelic::util::pixel_buffers {
namespace {

// Below this the allocator's own arenas reuse the memory.
constexpr std::size_t kSmallest = 256 * 1024;
// A 12-MP JPEG's quarter-scale decode is 3 MB; a larger image is rare enough
// to take new pages.
constexpr std::size_t kLargest = 16u << 20;
constexpr std::size_t kMaxKept = 8;
constexpr std::size_t kMaxKeptBytes = 48u << 20;

struct Kept {
  std::mutex lock;
  std::deque<std::vector<std::uint8_t>> buffers;  // oldest first
  std::size_t bytes = 0;
};

Kept& kept() {
  static Kept* k = new Kept;  // used by pool threads until the process ends
  return *k;
}

}  // namespace

std::vector<std::uint8_t> take(std::size_t size) {
  std::vector<std::uint8_t> out;
  if (size >= kSmallest && size <= kLargest) {
    Kept& k = kept();
    std::lock_guard guard(k.lock);
    auto best = k.buffers.end();
    for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it)
      if (it->capacity() >= size && (best == k.buffers.end() || it->capacity() < best->capacity())) best = it;
    if (best != k.buffers.end()) {
      out = std::move(*best);
      k.bytes -= out.capacity();
      k.buffers.erase(best);
    }
  }
  out.clear();
  out.resize(size);
  return out;
}

void give(std::vector<std::uint8_t>&& buffer) {
  std::vector<std::uint8_t> dropped = std::move(buffer);
  const std::size_t bytes = dropped.capacity();
  if (bytes < kSmallest || bytes > kLargest) return;
  std::deque<std::vector<std::uint8_t>> freed;  // freed outside the lock
  Kept& k = kept();
  std::lock_guard guard(k.lock);
  while (!k.buffers.empty() && (k.buffers.size() >= kMaxKept || k.bytes + bytes > kMaxKeptBytes)) {
    k.bytes -= k.buffers.front().capacity();
    freed.push_back(std::move(k.buffers.front()));
    k.buffers.pop_front();
  }
  k.bytes += bytes;
  k.buffers.push_back(std::move(dropped));
}

std::size_t kept_bytes() {
  Kept& k = kept();
  std::lock_guard guard(k.lock);
  return k.bytes;
}

}  // namespace vornelic::util::pixel_buffers
