#pragma once
// The crop_rotate op: turn the image about its centre onto a canvas that holds
// every turned pixel, then keep a rectangle of that canvas.
#include <cstdint>

#include "core/editor/edit_error.h"
#include "core/editor/edit_stack.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor::crop {

struct CanvasSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CanvasSize&) const = default;
};

// The canvas a W x H image turned by `degrees` needs (W x H itself when the
// angle counts as none). The sine and cosine are the correctly rounded floats,
// not the C library's sinf/cosf, which may differ by one ulp between libraries:
// a crop made to the canvas edge on one device must fit on every other.
CanvasSize canvas_size(std::uint32_t width, std::uint32_t height, float degrees);

// Validates the op (empty rectangle, then the angle, then the bounds, then the
// kept rectangle against `max_pixels`), rotates and crops. Only the kept
// rectangle of the canvas is ever computed.
[[nodiscard]] Result<util::RgbaImage, EditError> crop_rotate(util::RgbaImage image, const CropRotate& op,
                                                             std::uint64_t max_pixels = UINT64_MAX);

// The most pixels a render of a `width` x `height` photo may hold after a
// crop: four times the photo, or the photo turned by 45 degrees when that is
// more (a long, narrow photo straightened keeps its whole canvas). Chained
// turns of the canvas would otherwise double it at every step.
std::uint64_t max_render_pixels(std::uint32_t width, std::uint32_t height);

}  // namespace vornelic::editor::crop
