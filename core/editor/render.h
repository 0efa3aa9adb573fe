#pragma once
// Rendering an edit stack over a decoded, upright image: the ops in order, each
// handed the previous one's image. Pure: no catalog, no files; only the
// adjustments' rows leave the calling thread (the foreground pool).
#include "core/compute/cancel_flag.h"
#include "core/editor/edit_error.h"
#include "core/editor/edit_stack.h"
#include "core/editor/mask.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor {

// An adjust op with no value in use is skipped; a mask-based op after a
// crop_rotate fails with MaskAfterCrop (masks refer to the uncropped image);
// the first failing op ends the render. `mask` is the asset's subject mask, or
// null when it has none (or the stack needs none). A crop may keep at most
// crop::max_render_pixels of the image given here. A set `cancel` flag stops
// the render before its next op with EditError::cancelled.
[[nodiscard]] Result<util::RgbaImage, EditError> render_stack(const EditStack& stack, util::RgbaImage image,
                                                              const SubjectMask* mask,
                                                              const compute::CancelFlag* cancel = nullptr);

}  // namespace vornelic::editor
