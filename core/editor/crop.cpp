/*
 * Cuts a rectangle out of an image, turning the image first when an angle is given. The rectangle
 * is measured on the canvas, the box that encloses the turned image, so canvas_size must run
 * before the bounds can be checked. crop_rotate finishes its checks before it allocates, then
 * returns the image whole, copies rows, or has rotate_rows work back from each output pixel to the
 * source. The turned canvas is never built; only the kept rectangle takes memory.
 */
#include "core/editor/crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/compute/parallel_for.h"
#include "core/editor/pixel_math.h"

namespace vornelic::editor::crop {
namespace {

// In degrees. canvas_size and crop_rotate must use the same limit, or the bounds would be checked
// against a canvas that does not fit the path taken.
constexpr float kNoRotation = 1e-4f;
// Allowed in both directions, the limit itself included.
constexpr float kMaxDegrees = 45.0f;
constexpr float kRadiansPerDegree = 0.017453292f;

struct Turn {
  float s, c;
};

// sin and cos of the single-precision angle, each rounded once from double:
// the same float on every machine (a double result within an ulp of its own
// rounds to the same float except at a float midpoint, which sin and cos of a
// float argument do not come within a double ulp of).
Turn turn_of(float degrees) {
  const float theta = degrees * kRadiansPerDegree;
  return {static_cast<float>(std::sin(static_cast<double>(theta))),
          static_cast<float>(std::cos(static_cast<double>(theta)))};
}

// ceil of a non-negative float as an unsigned 32-bit integer, saturating.
std::uint32_t ceil_u32(float v) {
  const float c = std::ceil(v);
  // Written as a negation so that NaN gives 0 too. Converting a float outside the target's range
  // is undefined in C++, hence this test and the one against 2^32 below.
  if (!(c > 0.0f)) return 0;
  if (c >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(c);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // In 32 bits, 0xFFFFFFFF + 1 would wrap to 0 and pass the bounds check in crop_rotate.
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// Rows [begin, end) of the kept rectangle, each canvas pixel mapped back into
// the source and interpolated from its four neighbours.
void rotate_rows(const util::RgbaImage& src, std::uint8_t* out, const CropRotate& op, CanvasSize canvas, Turn t,
                 std::size_t begin, std::size_t end) {
  // Offsets are taken from the canvas centre and added to the source centre, so the picture turns
  // about its middle.
  const float half_cw = static_cast<float>(canvas.width) / 2.0f, half_ch = static_cast<float>(canvas.height) / 2.0f;
  const float half_w = static_cast<float>(src.width) / 2.0f, half_h = static_cast<float>(src.height) / 2.0f;
  const float last_x = static_cast<float>(src.width - 1), last_y = static_cast<float>(src.height - 1);
  const std::int64_t max_x = static_cast<std::int64_t>(src.width) - 1, max_y = static_cast<std::int64_t>(src.height) - 1;
  const std::size_t stride = static_cast<std::size_t>(src.width) * 4;
  for (std::size_t row = begin; row < end; ++row) {
    // `out` begins at the rectangle's first row, so `row` counts from there and rect_y is added
    // only for the canvas position. Calls with separate row ranges write separate bytes.
    std::uint8_t* o = out + row * static_cast<std::size_t>(op.rect_w) * 4;
    const float dy = static_cast<float>(static_cast<std::uint64_t>(op.rect_y) + row) - half_ch;
    for (std::uint32_t col = 0; col < op.rect_w; ++col, o += 4) {
      const float dx = static_cast<float>(static_cast<std::uint64_t>(op.rect_x) + col) - half_cw;
      // The inverse turn; with y running down, a positive angle turns the picture clockwise. For a
      // 100 x 100 source at 45 degrees the canvas is 142 x 142: canvas pixel (71, 71) has offsets
      // 0 and reads source (50, 50), while (0, 0) has offsets of -71 and gives sx of about -50.4,
      // outside the source.
      const float sx = (dx * t.c + dy * t.s) + half_w;
      const float sy = (dy * t.c - dx * t.s) + half_h;
      // The last column and row are inside too; their right and lower
      // neighbour is themselves.
      if (!(sx >= 0.0f && sx <= last_x && sy >= 0.0f && sy <= last_y)) {
        // Transparent black for the corners that the turned picture leaves bare.
        std::memset(o, 0, 4);
        continue;
      }
      const float x0f = std::floor(sx), y0f = std::floor(sy);
      const float fx = sx - x0f, fy = sy - y0f;
      const auto x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
      // Without the limit, a sample on the last column or row would point past the pixels, even
      // though its weight there is 0.
      const std::int64_t x1 = x0 < max_x ? x0 + 1 : max_x, y1 = y0 < max_y ? y0 + 1 : max_y;
      const std::uint8_t* p00 = src.pixels.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 4;
      const std::uint8_t* p10 = src.pixels.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x1) * 4;
      const std::uint8_t* p01 = src.pixels.data() + static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x0) * 4;
      const std::uint8_t* p11 = src.pixels.data() + static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x1) * 4;
      const float gx = 1.0f - fx, gy = 1.0f - fy;
      for (int ch = 0; ch < 4; ++ch) {
        // Blends along x in both rows, then along y; alpha is blended like the colours. With fx =
        // 0.25 and fy = 0, values 100 and 200 give 100 * 0.75 + 200 * 0.25 = 125.
        const float v = (static_cast<float>(p00[ch]) * gx + static_cast<float>(p10[ch]) * fx) * gy +
                        (static_cast<float>(p01[ch]) * gx + static_cast<float>(p11[ch]) * fx) * fy;
        o[ch] = to_byte(v);  // max(v, 0), rounded half away from zero, at most 255
      }
    }
  }
}

}  // namespace

CanvasSize canvas_size(std::uint32_t width, std::uint32_t height, float degrees) {
  if (std::fabs(degrees) < kNoRotation) return {width, height};
  const Turn t = turn_of(degrees);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float as = std::fabs(t.s), ac = std::fabs(t.c);
  // The sides of the enclosing box, rounded up so that no part is cut off: 100 x 100 at 45 degrees
  // gives 141.42 each way, so 142. Absolute values make the size the same for either direction.
  return {ceil_u32(ac * w + as * h), ceil_u32(as * w + ac * h)};
}

std::uint64_t max_render_pixels(std::uint32_t width, std::uint32_t height) {
  const CanvasSize turned = canvas_size(width, height, kMaxDegrees);
  // The turned canvas wins for long, thin images: 1000 x 10 gives 715 x 715 = 511225 pixels,
  // against 4 * 10000 = 40000. For 100 x 100 the fourfold area wins, 40000 against 20164.
  return std::max<std::uint64_t>(4ull * width * height, static_cast<std::uint64_t>(turned.width) * turned.height);
}

Result<util::RgbaImage, EditError> crop_rotate(util::RgbaImage image, const CropRotate& op, std::uint64_t max_pixels) {
  if (op.rect_w == 0 || op.rect_h == 0) return fail(EditError::empty_crop());
  // The negated form refuses NaN as well, before the angle reaches canvas_size.
  if (!(std::fabs(op.rotation_deg) <= kMaxDegrees)) return fail(EditError::rotation_out_of_range(op.rotation_deg));
  const bool rotates = !(std::fabs(op.rotation_deg) < kNoRotation);
  const CanvasSize canvas = canvas_size(image.width, image.height, op.rotation_deg);
  // Touching the right or lower edge is allowed: x 40 with width 60 fits a canvas 100 wide.
  if (saturating_add(op.rect_x, op.rect_w) > canvas.width || saturating_add(op.rect_y, op.rect_h) > canvas.height)
    return fail(EditError::crop_out_of_bounds());
  if (static_cast<std::uint64_t>(op.rect_w) * op.rect_h > max_pixels) return fail(EditError::larger_than_photo());
  const auto bytes = util::rgba_buffer_size(op.rect_w, op.rect_h);
  if (!bytes) return fail(EditError::too_large());
  // Nothing to cut or turn, so the image goes back without a new buffer.
  if (!rotates && op.rect_x == 0 && op.rect_y == 0 && op.rect_w == image.width && op.rect_h == image.height)
    return image;
  util::RgbaImage out{op.rect_w, op.rect_h, std::vector<std::uint8_t>(*bytes)};
  if (!rotates) {
    const std::size_t row = static_cast<std::size_t>(op.rect_w) * 4;
    // Unturned, the canvas is the image itself, so the bounds check above already keeps each
    // copied row inside the source.
    for (std::uint32_t y = 0; y < op.rect_h; ++y)
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * row,
                  image.pixel(op.rect_x, op.rect_y + y), row);
    return out;
  }
  const Turn t = turn_of(op.rotation_deg);
  // The output has its full size beforehand and the source is only read, so row ranges can be
  // worked on in parallel.
  compute::foreground_parallel_for(op.rect_h, [&](std::size_t begin, std::size_t end) {
    rotate_rows(image, out.pixels.data(), op, canvas, t, begin, end);
  });
  return out;
}

}  // namespace vornelic::editor::crop
