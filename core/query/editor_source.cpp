/*
 * Loads the asset's original, then hands its bytes, path and orientation to the preview decoder; a
 * failed load returns first, so `max_edge` matters only after it succeeds.
 */
#include "core/query/editor_source.h"

#include "core/editor/preview.h"
#include "core/query/asset_image.h"

namespace vornelic::query::editor_source {

Result<util::RgbaImage, std::string> editor_source_rgba(library::Library& library, const std::string& asset_id,
                                                        std::uint32_t max_edge) {
  const asset_image::AssetImage source = VORNELIC_TRY(asset_image::load_asset_image(library, asset_id));
  return editor::preview::source_pixels(source.bytes, source.path, source.orientation, max_edge);
}

}  // namespace vornelic::query::editor_source
