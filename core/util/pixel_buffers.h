#pragma once
// Image-sized buffers handed back once an image is done with, for the next
// image of that size or smaller. Freed buffers of 256 KiB and more go back to
// the system at once (malloc_tuning.h), so a new one costs a page fault and a
// zeroed page per 4 KiB: about 200 faults for one thumbnail-sized image, several
// times per imported photo. A few buffers are kept for the whole process, within
// a fixed total.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornelic::util::pixel_buffers {

// A buffer of `size` zero bytes: a kept one when one is large enough, else new.
std::vector<std::uint8_t> take(std::size_t size);

// Keeps `buffer` for a later take when it is worth keeping and fits within the
// kept total (dropping the longest-kept buffers to make room); else frees it.
void give(std::vector<std::uint8_t>&& buffer);

// The capacity kept now, in bytes.
std::size_t kept_bytes();

}  // namespace vornelic::util::pixel_buffers
