/*
 * Runs the ops of an edit stack in order, moving one image from op to op and stopping at the first
 * failure or a set cancel flag.
 */
#include "core/editor/render.h"

#include "core/editor/adjust.h"
#include "core/editor/crop.h"
#include "core/editor/masked_adjust.h"

namespace vornelic::editor {

Result<util::RgbaImage, EditError> render_stack(const EditStack& stack, util::RgbaImage image,
                                                const SubjectMask* mask, const compute::CancelFlag* cancel) {
  bool cropped = false;
  // Taken from the incoming image before the loop, so each crop in the stack is held to the same
  // limit, not to one derived from an earlier crop's result.
  const std::uint64_t max_pixels = crop::max_render_pixels(image.width, image.height);
  for (const EditOp& op : stack.ops) {
    if (cancel && compute::is_cancelled(*cancel)) return fail(EditError::cancelled());
    if (const auto* a = std::get_if<Adjust>(&op)) {
      if (adjust::any_in_use(*a)) image = adjust::apply_adjust(std::move(image), *a);
    } else if (const auto* c = std::get_if<CropRotate>(&op)) {
      image = VORNELIC_TRY(crop::crop_rotate(std::move(image), *c, max_pixels));
      cropped = true;
    } else {
      // The ops left here both read the mask. Any earlier CropRotate rules them out, even one that
      // kept the size.
      if (cropped) return fail(EditError::mask_after_crop());
      if (const auto* m = std::get_if<MaskedAdjust>(&op)) {
        image = VORNELIC_TRY(masked_adjust::apply_masked_adjust(std::move(image), *m, mask));
      } else {
        image = VORNELIC_TRY(apply_background_removal(std::move(image), mask));
      }
    }
  }
  return image;
}

}  // namespace vornelic::editor
