#pragma once
// The two ops that read the subject mask: an adjustment blended in by the mask
// (or by its inverse), and background removal, which lowers alpha outside it.
// Both see the image in the geometry the mask was made for: the renderer
// refuses them after a crop.
#include "core/editor/edit_error.h"
#include "core/editor/edit_stack.h"
#include "core/editor/mask.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor {

namespace masked_adjust {

// An op with no value in use returns the image as it is, mask or not; any other
// needs the mask (SubjectMaskUnavailable without one).
[[nodiscard]] Result<util::RgbaImage, EditError> apply_masked_adjust(util::RgbaImage image, const MaskedAdjust& op,
                                                                     const SubjectMask* mask);

}  // namespace masked_adjust

// Alpha becomes min(alpha, 255 x mask weight); colours are left as they are.
[[nodiscard]] Result<util::RgbaImage, EditError> apply_background_removal(util::RgbaImage image,
                                                                          const SubjectMask* mask);

}  // namespace vornelic::editor
