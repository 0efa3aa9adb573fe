#pragma once
// The subject mask an edit stack needs, loaded by the export callers before the
// export job starts.
#include <optional>
#include <string>

#include "core/editor/edit_stack.h"
#include "core/editor/mask.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::subject_mask {

// The one text every failure to get the mask becomes (the cause is logged).
inline constexpr std::string_view kMaskMissing =
    "the subject mask for this edit is missing \u2014 open the photo in the editor and run Select Subject again";

// None when no op of the stack is mask-based. Otherwise the stored mask file of
// the asset, or, when none is stored or the stored one does not decode and the
// subject feature has registered its maker (editor::mask_file::set_mask_maker),
// the mask it computes and stores. Any failure, a missing asset or a damaged file included, is
// kMaskMissing. Blocking.
[[nodiscard]] Result<std::optional<editor::SubjectMask>, std::string> load_mask_for_stack(
    library::Library& library, const editor::EditStack& stack, const Uuid& asset_id);

}  // namespace vornelic::query::subject_mask
