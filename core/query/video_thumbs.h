#pragma once
// Storing the thumbnails the page rendered for a video that has none.
#include <span>
#include <vector>

#include "core/library/error.h"
#include "core/page/thumbs.h"
#include "core/thumb_cache/render.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::video_thumbs {

// The first complete set wins: an asset with any thumbnail row keeps it and gets
// its rows back. Every payload is checked before any file is written; the rows
// of one call are recorded all together or not at all (written files stay, for
// the next call to find). Replies with the asset's rows after the call.
[[nodiscard]] Result<std::vector<page::ThumbRow>, library::LibraryError> set_video_thumbs(
    library::Library& library, const Uuid& id, std::span<const thumb_cache::VideoThumbPayload> payloads);

}  // namespace vornelic::query::video_thumbs
