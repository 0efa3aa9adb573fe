#pragma once
// The tonal and colour adjustment of an `adjust` op: a per-pixel pass in linear
// light, row by row on the foreground pool, then an unsharp-mask sharpening.
// All arithmetic in 32-bit floats, so every device gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/editor/edit_stack.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor::adjust {

// True when any of the ten values is in use (magnitude above 1e-6): the
// renderer's skip test.
bool any_in_use(const Adjust& adjust);

// The per-pixel pass, then sharpening when `sharpness` is in use and the image
// is at least 3 x 3. Never fails. Runs the pass even when no value is in use.
util::RgbaImage apply_adjust(util::RgbaImage image, const Adjust& adjust);

// The per-pixel pass over whole pixels (RGBA, 4 bytes each) in place; alpha is
// neither read nor changed.
void adjust_pixels(std::span<std::uint8_t> pixels, const Adjust& adjust);

// The byte that encoding linear value c gives: clamp to [0, 1], raise to
// 1 / 2.2, times 255, rounded half away from zero (NaN gives 0).
std::uint8_t encode_channel(float c);
// The same computed with powf directly, without the tables: what
// encode_channel must equal for every float.
std::uint8_t encode_channel_direct(float c);

}  // namespace vornelic::editor::adjust
