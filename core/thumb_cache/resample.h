#pragma once
// The one separable resampler of the program: each channel filtered on its own,
// vertically into floats, then horizontally, with the kernels that the decoders
// and the thumbnail path name. The rows of a large image are shared out over
// the background pool.
#include <cstdint>

#include "core/thumb_cache/image_size.h"
#include "core/thumb_cache/rgba_image.h"

namespace vornelic::thumb_cache {

enum class Filter {
  Triangle,  // linear, radius 1
  Lanczos3,  // radius 3
  CatmullRom,  // cubic with B = 0, C = 0.5, radius 2
  // Area average: each output pixel the mean of the source area it covers,
  // partly covered pixels by the share covered (meant for reductions).
  Area,
};

// Which process-wide pool takes a large image's rows: the background one for
// passes and thumbnails, the foreground one for what the user waits on (the
// editor's preview).
enum class RowPool { background, foreground };

// Resizes to exactly width x height (both at least 1).
RgbaImage resize(const RgbaImage& src, std::uint32_t width, std::uint32_t height, Filter filter,
                 RowPool pool = RowPool::background);

// A rectangle of a resized image, in its pixels.
struct Window {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The `window` of the image resized to width x height, computed alone: the
// same bytes as resizing the whole image and cutting the window out of it.
RgbaImage resize_window(const RgbaImage& src, std::uint32_t width, std::uint32_t height, Filter filter,
                        Window window, RowPool pool = RowPool::background);

// The size that fitting width x height within `edge` gives: the longer side
// becomes `edge` (64-bit arithmetic, rounded down, at least 1); a size already
// within it stays. Zero sides are taken as they are.
PixelSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

}  // namespace vornelic::thumb_cache
