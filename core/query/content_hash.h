#pragma once
// Finding an asset of this catalog by its content hash.
#include <optional>
#include <string>

#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::content_hash {

// The local id of the asset whose original_hash is `hash`, or none.
[[nodiscard]] Result<std::optional<std::string>, library::LibraryError> asset_with_hash(library::Library& library,
                                                                                        const hash::ContentHash& hash);

}  // namespace vornelic::query::content_hash
