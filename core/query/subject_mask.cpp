/*
 * Resolves the subject mask for an edit stack, doing no lookup at all when no op is mask-based.
 * Otherwise the asset id leads to a content hash, and the hash to the stored file under the
 * library root. If that read fails, a registered maker gets its turn. The detailed cause goes to
 * the log only, while the caller gets one fixed text.
 */
#include "core/query/subject_mask.h"

#include <algorithm>

#include "core/editor/mask_file.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/query/content_hash.h"

namespace vornelic::query::subject_mask {
namespace {

constexpr std::string_view kTarget = "vornelic_core::query::subject_mask";

Result<editor::SubjectMask, std::string> mask_of(library::Library& library, const Uuid& asset_id) {
  auto hash = content_hash::hash_of_asset(library, asset_id);
  // The outer result carries a failed lookup, the inner optional an absent hash. Both are ruled
  // out before the double dereference.
  if (!hash) return fail(hash.error().display());
  if (!*hash) return fail("asset " + asset_id.to_string() + " not found");
  auto stored = editor::mask_file::read(library.root, **hash);
  if (stored) return std::move(*stored);
  // The maker computes a missing mask and replaces one that does not decode.
  auto maker = editor::mask_file::mask_maker();
  // With no maker registered, the error of the failed read becomes the reported cause.
  if (!maker) return fail(std::move(stored).error());
  return maker(library, asset_id, **hash);
}

}  // namespace

Result<std::optional<editor::SubjectMask>, std::string> load_mask_for_stack(library::Library& library,
                                                                           const editor::EditStack& stack,
                                                                           const Uuid& asset_id) {
  if (std::none_of(stack.ops.begin(), stack.ops.end(), editor::is_mask_based)) return std::optional<editor::SubjectMask>();
  auto mask = mask_of(library, asset_id);
  if (!mask) {
    log::warn(kTarget, "the subject mask for an edit is unavailable", {{"asset_id", asset_id.to_string()}, {"err", mask.error()}});
    return fail(std::string(kMaskMissing));
  }
  return std::optional<editor::SubjectMask>(std::move(*mask));
}

}  // namespace vornelic::query::subject_mask
