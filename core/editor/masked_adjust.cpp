/*
 * Applies the two mask-driven ops in place on an image. Both go through for_each_pixel, which
 * samples the mask at each pixel's normalised centre and passes the weight on, to blend in an
 * adjustment or to lower alpha.
 */
#include "core/editor/masked_adjust.h"

#include <cmath>

#include "core/compute/parallel_for.h"
#include "core/editor/adjust.h"
#include "core/editor/pixel_math.h"

namespace vornelic::editor {
namespace {

// Row by row over the pool; each pixel's weight depends on its position only.
template <typename PerPixel>
void for_each_pixel(util::RgbaImage& image, const SubjectMask& mask, PerPixel per_pixel) {
  // Each range covers its own rows and the mask is only read, so the threads need no locking.
  compute::foreground_parallel_for(image.height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float v = mask::pixel_centre(static_cast<std::uint32_t>(y), image.height);
      std::uint8_t* p = image.pixels.data() + y * static_cast<std::size_t>(image.width) * 4;
      for (std::uint32_t x = 0; x < image.width; ++x, p += 4)
        per_pixel(p, y * static_cast<std::size_t>(image.width) + x, mask::sample_mask(mask, mask::pixel_centre(x, image.width), v));
    }
  });
}

}  // namespace

namespace masked_adjust {

Result<util::RgbaImage, EditError> apply_masked_adjust(util::RgbaImage image, const MaskedAdjust& op,
                                                       const SubjectMask* mask) {
  if (!adjust::any_in_use(op.adjust)) return image;
  if (!mask) return fail(EditError::subject_mask_unavailable());
  // Adjusts a second full image, as the blend needs both the old and the new value of each pixel.
  const util::RgbaImage adjusted = adjust::apply_adjust(image, op.adjust);
  for_each_pixel(image, *mask, [&](std::uint8_t* p, std::size_t index, float w) {
    if (op.invert) w = 1.0f - w;
    const std::uint8_t* a = adjusted.pixels.data() + index * 4;
    for (int ch = 0; ch < 4; ++ch) {
      const float in = p[ch];
      // A linear blend: from 100 to an adjusted 200 at weight 0.25 gives 125. Weight 0 keeps the
      // input byte exactly.
      p[ch] = to_byte(std::fma(w, static_cast<float>(a[ch]) - in, in));
    }
  });
  return image;
}

}  // namespace masked_adjust

Result<util::RgbaImage, EditError> apply_background_removal(util::RgbaImage image, const SubjectMask* mask) {
  if (!mask) return fail(EditError::subject_mask_unavailable());
  for_each_pixel(image, *mask, [](std::uint8_t* p, std::size_t, float w) {
    // Weight 0.5 gives 127.5, rounded to 128: alpha 255 drops to 128, while alpha 100 stays, so
    // transparency already there is never undone.
    const std::uint8_t a = to_byte(255.0f * w);
    if (a < p[3]) p[3] = a;
  });
  return image;
}

}  // namespace vornelic::editor
