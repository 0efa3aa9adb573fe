#pragma once
// The `vornelic-thumb` scheme: thumbnails and face crops of the open library's
// hidden folder, as WebP files. Serves what exists; a missing file answers 404.
#include <string_view>

#include "app/file_schemes.h"
#include "app/state.h"

namespace vornelic::app::thumbs {

// One request: 200 with the file's bytes, or an empty "no-store" refusal (403 for
// a path that is no thumbnail or face crop of the library, 404 when no library
// is open or the file is missing, 500 when it cannot be read).
file_schemes::Response protocol_handler(const LibraryState& state, std::string_view uri);

}  // namespace vornelic::app::thumbs
