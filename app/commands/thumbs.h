#pragma once
// The `vornelic-thumb` scheme: thumbnails and face crops of the open library's
// hidden folder, as WebP files, read through the library's ThumbStore. A missing
// 512-pixel thumbnail of a photo is made again before the answer.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/hash/content_hash.h"

#include "app/file_schemes.h"
#include "app/state.h"

namespace vornelic::app::thumbs {

// One request: 200 with the file's bytes, or an empty "no-store" refusal (403 for
// a path that is no thumbnail or face crop of the library, 404 when no library
// is open or the file is missing and not made again, 500 when it cannot be read
// or the new thumbnail not written). Blocking: runs on the blocking pool.
file_schemes::Response protocol_handler(const LibraryState& state, std::string_view uri);

// "thumbnails/<shard>/<64 hex digits>.<size>.webp" read as its hash and size.
struct ThumbName {
  hash::ContentHash hash;
  std::uint32_t size = 0;
};
std::optional<ThumbName> parse_thumb_path(std::string_view key);

}  // namespace vornelic::app::thumbs
