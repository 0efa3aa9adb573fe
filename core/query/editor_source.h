#pragma once
// The editor preview's pixels of one asset: its original read beneath the
// root, decoded, fitted to an edge and turned upright. Blocking.
#include <cstdint>
#include <string>

#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::editor_source {

// Errors are the texts the command replies, in the order they can occur:
// "asset <id> not found", a catalog error, "cannot decode a video as an image",
// "reading <path>: <cause>", the decode error, "the editor preview needs a max
// edge of at least 1 px".
[[nodiscard]] Result<util::RgbaImage, std::string> editor_source_rgba(library::Library& library,
                                                                      const std::string& asset_id,
                                                                      std::uint32_t max_edge);

}  // namespace vornelic::query::editor_source
